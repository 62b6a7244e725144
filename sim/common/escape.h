// Escaping shared by the stand-ins' logs and control texts: \\, \n, \r, \t, \f (read only)
// and \xHH for every other control or non-ASCII byte, so that any bytes fit on one printable
// line and read back exactly.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

inline std::string sim_escape(const std::string &raw) {
  std::string out;
  for (unsigned char ch : raw) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\t') out += "\\t";
    else if (ch < 0x20 || ch >= 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    } else {
      out += char(ch);
    }
  }
  return out;
}

inline bool sim_unescape(const std::string &text, std::string &raw) {
  raw.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      raw += text[i];
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'n': raw += '\n'; break;
      case 'r': raw += '\r'; break;
      case 't': raw += '\t'; break;
      case 'f': raw += '\f'; break;
      case '\\': raw += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size() || !isxdigit((unsigned char)text[i + 1]) ||
            !isxdigit((unsigned char)text[i + 2]))
          return false;
        raw += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}
