/*
 * Scans the generated tables in order for a message by full name or a field by number, returning a
 * pointer into the table itself.
 */
#include "log/message_table.h"

namespace nimbix::cloud {

const MessageEntry* FindMessage(std::string_view name) {
  for (size_t i = 0; i < kMessageCount; ++i)
    if (name == kMessageTable[i].name) return &kMessageTable[i];
  return nullptr;
}

const FieldEntry* FindField(const MessageEntry& message, uint32_t number) {
  for (size_t i = 0; i < message.field_count; ++i)
    if (message.fields[i].number == number) return &message.fields[i];
  return nullptr;
}

}  // namespace nimbix::cloud
