/*
 * Parses the data of COPY ... TO STDOUT in two formats. PgBinaryCopyReader consumes the file
 * header once. It then reads rows, each a 16-bit field count followed by every field's 32-bit
 * length and bytes, where a count of -1 ends the data and a length of -1 is NULL; fields point
 * into the caller's message. PgTextCopyReader decodes one text line's escapes into buffer_ and
 * records where each field starts in offsets_. It points the fields at buffer_ only once the whole
 * line is decoded.
 */
#include "storage/postgres/pg_copy_data.h"

#include <cstdint>
#include <cstring>

namespace qv::storage {
namespace {

// The length is given explicitly because the signature holds a NUL byte, at which a view built
// from the bare literal would stop.
constexpr std::string_view kBinarySignature("PGCOPY\n\377\r\n\0", 11);

// Takes a big-endian integer off the front of `data`; false when too few bytes are left.
template <class T>
bool take(std::string_view& data, T* value) {
  // The bytes are copied rather than cast, which needs no alignment, then byte-swapped from
  // network order. Callers here take only int16_t and int32_t, which the two swaps cover.
  if (data.size() < sizeof(T)) return false;
  std::make_unsigned_t<T> raw;
  std::memcpy(&raw, data.data(), sizeof raw);
  if constexpr (sizeof(T) == 2) {
    *value = static_cast<T>(__builtin_bswap16(raw));
  } else {
    *value = static_cast<T>(__builtin_bswap32(raw));
  }
  data.remove_prefix(sizeof(T));
  return true;
}

base::Error malformed(std::string_view what) {
  return base::Errorf("malformed binary COPY data: {}", what);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<void> PgBinaryCopyReader::readHeader(std::string_view& message) {
  if (!message.starts_with(kBinarySignature)) return malformed("no file signature");
  message.remove_prefix(kBinarySignature.size());
  std::int32_t flags = 0;
  std::int32_t extension = 0;
  if (!take(message, &flags) || !take(message, &extension)) return malformed("short header");
  // Bits 16 and up are critical: a reader that does not know one must stop. Bit 16 says OIDs
  // are included, which a COPY of a query never does.
  if ((flags >> 16) != 0) return malformed("unknown critical flags");
  // The extension length must fit in what is left: a length of 0 skips nothing, and one of 8 with
  // 4 bytes left is rejected.
  if (extension < 0 || static_cast<std::size_t>(extension) > message.size())
    return malformed("bad header extension");
  message.remove_prefix(static_cast<std::size_t>(extension));
  header_read_ = true;
  return {};
}

base::Result<PgBinaryCopyReader::Step> PgBinaryCopyReader::Next(std::string_view& message) {
  if (!header_read_) QV_RETURN_IF_ERROR(readHeader(message));
  // An empty remainder means the end of the data after the marker was read, and otherwise only the
  // end of this CopyData message; the next message continues with rows.
  if (message.empty()) return ended_ ? Step::kEndOfData : Step::kEndOfMessage;
  if (ended_) return malformed("data after the end marker");
  std::int16_t count = 0;
  if (!take(message, &count)) return malformed("short row");
  // A field count of -1 is the end marker, not a row.
  if (count == -1) {
    ended_ = true;
    return Step::kEndOfData;
  }
  if (count < 0 || static_cast<std::size_t>(count) != fields_.size())
    return base::Errorf("COPY row of {} fields for {} columns", count, fields_.size());
  for (PgField& field : fields_) {
    std::int32_t size = 0;
    if (!take(message, &size)) return malformed("short row");
    // Lengths of -1 (NULL) and 0 (empty) take no bytes; data still points at the current position,
    // and readers must go by size.
    if (size < -1 || (size > 0 && static_cast<std::size_t>(size) > message.size()))
      return malformed("bad field length");
    field.size = size;
    field.data = message.data();
    if (size > 0) message.remove_prefix(static_cast<std::size_t>(size));
  }
  return Step::kRow;
}

base::Result<void> PgTextCopyReader::Read(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  buffer_.clear();
  buffer_.reserve(line.size());
  std::size_t column = 0;
  std::size_t i = 0;
  for (;;) {
    // Checked before offsets_[column] is written, so a line with one tab too many fails here
    // instead of writing past the end.
    if (column == fields_.size())
      return base::Errorf("COPY line of more than {} fields", fields_.size());
    offsets_[column] = buffer_.size();
    fields_[column].size = 0;
    // "\N" is NULL only as the whole field, either at the end of the line or followed by a tab.
    if (line.compare(i, 3, "\\N\t") == 0 || line.substr(i) == "\\N") {
      fields_[column].size = -1;
      i += 2;
    }
    while (i < line.size() && line[i] != '\t') {
      const char c = line[i++];
      // A backslash that is the line's last byte is kept as itself.
      if (c != '\\' || i == line.size()) {
        buffer_.push_back(c);
        continue;
      }
      const char escaped = line[i++];
      switch (escaped) {
        case 'b':
          buffer_.push_back('\b');
          break;
        case 'f':
          buffer_.push_back('\f');
          break;
        case 'n':
          buffer_.push_back('\n');
          break;
        case 'r':
          buffer_.push_back('\r');
          break;
        case 't':
          buffer_.push_back('\t');
          break;
        case 'v':
          buffer_.push_back('\v');
          break;
        // "\x" takes one or two hex digits: "\x41" gives 'A', "\x4g" gives byte 4 followed by 'g';
        // with no digit it yields 'x'.
        case 'x': {
          int value = 0;
          int digits = 0;
          for (; digits < 2 && i < line.size() && hexDigit(line[i]) >= 0; ++digits)
            value = value * 16 + hexDigit(line[i++]);
          buffer_.push_back(digits > 0 ? static_cast<char>(value) : 'x');
          break;
        }
        default:
          // Up to three octal digits: "\101" gives 'A' (65) and "\7" gives byte 7.
          if (escaped >= '0' && escaped <= '7') {
            int value = escaped - '0';
            for (int digits = 1; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7';
                 ++digits)
              value = value * 8 + (line[i++] - '0');
            buffer_.push_back(static_cast<char>(value));
          } else {
            // Any other escaped character stands for itself, so "\\" gives one backslash.
            buffer_.push_back(escaped);
          }
      }
    }
    if (fields_[column].size >= 0)
      fields_[column].size = static_cast<int>(buffer_.size() - offsets_[column]);
    ++column;
    // A trailing tab yields one more, empty field: in "a\t" the second field starts at the end of
    // the line and has size 0.
    if (i == line.size()) break;
    ++i;  // the tab
  }
  if (column != fields_.size())
    return base::Errorf("COPY line of {} fields for {} columns", column, fields_.size());
  // Pointers are set only after decoding, once buffer_ holds every field.
  for (std::size_t k = 0; k < fields_.size(); ++k) fields_[k].data = buffer_.data() + offsets_[k];
  return {};
}

}  // namespace qv::storage
