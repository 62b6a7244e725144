#!/bin/sh
# Web server side of an upload: runs decode on the request (body on standard input, CGI
# environment as lighttpd sets it) and answers the client with decode's exit code, since decode
# itself writes nothing on standard output.
"$DECODE_PROGRAM" -c -t
code=$?
printf 'Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nexit=%s\n' "$code"
