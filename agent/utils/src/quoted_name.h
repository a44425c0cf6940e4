// A name between single quotes for a log line or a refusal. Stateless;
// callable from any thread.
#pragma once

#include <string>

// `text` between single quotes: a control character (below 0x20, and 0x7f)
// is written \n, \r, \t or \xHH, a backslash \\ and a quote \', so a NUL
// or a line break in a name cuts nothing and forges no line. Other bytes,
// UTF-8 included, stay as they are.
std::string quotedName(const std::string& text);
