# Sourced by the ONVIF end-to-end tests: posts operations with onvif-call and reads the answers.
# Needs onvif_call (the command as an array), out (a scratch file) and fail (counts a failure).

# x XPATH: the text at XPATH in the last answer (namespace-free: local names only).
x() { xmllint --xpath "string($1)" "$out.xml" 2>/dev/null; }
el() { printf '/*[local-name()="Envelope"]/*[local-name()="Body"]'; for n in "$@"; do printf '/*[local-name()="%s"]' "$n"; done; }

# call ARGS...: posts one operation; the answer's signature lands in $sig:
# "200" for success, else "STATUS|CODE|REASON|SUBCODE,SUBCODE..." of the SOAP 1.2 fault.
call() {
    "${onvif_call[@]}" "$@" > "$out" 2>&1
    tail -n +2 "$out" > "$out.xml"
    local status; status=$(head -1 "$out")
    if [ "$status" = 200 ]; then sig=200; return; fi
    local f code='/*[local-name()="Code"]' subs="" path
    f=$(el Fault)
    path="$f$code"
    for _ in 1 2 3; do
        path="$path/*[local-name()=\"Subcode\"]"
        local v; v=$(x "$path/*[local-name()=\"Value\"]")
        [ -n "$v" ] && subs="$subs${subs:+,}$v"
    done
    sig="$status|$(x "$f$code/*[local-name()=\"Value\"]")|$(x "$f/*[local-name()=\"Reason\"]/*[local-name()=\"Text\"]")|$subs"
    [ "$(xmllint --xpath 'count(//*[local-name()="faultstring"])' "$out.xml" 2>/dev/null)" = 0 ] ||
        fail "a SOAP 1.1 faultstring in: $(cat "$out")"
}
expect() {  # expect NAME WANTED-SIGNATURE CALL-ARGS...
    local name=$1 want=$2; shift 2
    call "$@"
    [ "$sig" = "$want" ] || fail "$name: got '$sig', want '$want'"
}
