// The character sets of pwk's text: CSV and JSON are UTF-8 outside, tables
// hold the program's character set (code page 1252) and, for a table with
// the OEM flag, the driver stores its strings and memos in the OEM set.
//
// Every byte of code page 1252 has a character (the five bytes the code page
// leaves undefined stand for the control characters of their own value), so
// a table's text always has a UTF-8 form that reads back to the same bytes.
// Text from outside that code page 1252 cannot hold, or that the OEM set of
// an OEM table cannot (the driver would store a look-alike), is refused,
// never replaced. With --encoding cp1252 the bytes pass as they are.
#pragma once

#include <string>

#include "arguments.h"
#include "table_access.h"

namespace pwk::tool {

enum class OutsideEncoding { kUtf8, kCp1252 };

// The encoding that --encoding names (utf8, the default, or cp1252); false
// with the reason for any other name.
bool ParseEncoding(const Arguments& parsed, OutsideEncoding* encoding, std::string* problem);

std::string Cp1252ToUtf8(const std::string& bytes);
// False with the reason (the character and where it is) when the text is not
// UTF-8 or holds a character code page 1252 lacks.
bool Utf8ToCp1252(const std::string& text, std::string* bytes, std::string* problem);
// False with the reason when a byte of program text would not come back from
// the OEM set the same.
bool FitsOemSet(const std::string& bytes, std::string* problem);

// The encoding of the text a command reads and writes, chosen once from its
// options (a pwk process runs one command); UTF-8 until then.
void SetOutsideEncoding(OutsideEncoding encoding);
OutsideEncoding CurrentOutsideEncoding();

// True for a column of text: a string field or a memo other than a BLOB.
bool IsTextColumn(const TableLayout& layout, const Column& column);
// The bytes to store for a text column's value from outside; false with the
// reason, naming the column, when the table's character set cannot hold it.
bool TextFromOutside(const TableLayout& layout, const Column& column, const std::string& value,
                     std::string* bytes, std::string* problem);
// A text column's bytes as the outside encoding writes them.
std::string TextToOutside(const std::string& bytes);

}  // namespace pwk::tool
