// The schemas' messages as data: for each message its fields' numbers, names, types, labels and
// message types. The data is generated at build time from the schemas' descriptors
// (message_table_gen.cc), since the lite runtime the service uses has no reflection; the request
// log reads messages through it, so it follows every change of the schemas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbix::cloud {

enum class FieldType : uint8_t {
  kInt32,
  kInt64,
  kUInt32,
  kUInt64,
  kSInt32,
  kSInt64,
  kBool,
  kEnum,
  kFixed32,
  kFixed64,
  kSFixed32,
  kSFixed64,
  kFloat,
  kDouble,
  kString,
  kBytes,
  kMessage,
};

enum class FieldLabel : uint8_t { kOptional, kRequired, kRepeated };

struct FieldEntry {
  uint32_t number;
  const char* name;
  FieldType type;
  FieldLabel label;
  bool packed;  // a repeated scalar written as one length-delimited run
  int message;  // index in kMessageTable of a message field's type; -1 for other fields
};

struct MessageEntry {
  const char* name;  // full name: package and nesting path, as MessageLite::GetTypeName()
  const FieldEntry* fields;
  size_t field_count;
};

extern const MessageEntry kMessageTable[];
extern const size_t kMessageCount;

// nullptr for a name the schemas do not define.
const MessageEntry* FindMessage(std::string_view name);
// nullptr for a number the message does not define (an unknown field).
const FieldEntry* FindField(const MessageEntry& message, uint32_t number);

}  // namespace nimbix::cloud
