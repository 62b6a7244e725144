// Command registry: maps the command words of the engine's command channel to their handlers.
// Results that stand in for a handler's: -1 no registry, -22 no word, -2 word not registered,
// -61 word registered without a handler.
#pragma once

#define COMMAND_REPLY_TEXT 256

// A handler gets the argument text (never null; empty without arguments; it may cut it in place)
// and a reply-text buffer of COMMAND_REPLY_TEXT characters, and returns the command's result.
typedef int (*command_handler_t)(char *args, char *reply_text);

int command_parser_initialize();
// The word is kept, not copied: it must live as long as the registry (a constant string).
int command_parser_register(const char *word, command_handler_t handler);
int command_parser_execute(const char *word, char *args, char *reply_text);
int command_parser_cleanup();
