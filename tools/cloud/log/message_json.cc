/*
 * Turns a lite protobuf message into JSON by serializing it and walking the wire bytes against the
 * generated field table. For each tag, WireJson() looks up the field, converts its value by type
 * and calls itself for nested messages, while LoggedOtherwise() diverts the fields with a special
 * log form. Bytes that do not parse end the walk of that message, and what was read before them is
 * kept.
 */
#include "log/message_json.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "log/logged_fields.h"
#include "log/message_table.h"
#include "util/hex.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {

namespace {

// The values are protobuf's own wire type numbers. The group markers 3 and 4 are not handled:
// Scalar() and Skip() fail on them, which ends the walk.
enum WireType { kVarint = 0, kFixed64Wire = 1, kDelimited = 2, kFixed32Wire = 5 };

// Reads the wire form of one message; every read fails rather than run past the end.
class WireReader {
 public:
  // The reader holds a view, so the bytes must outlive it.
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  bool Done() const { return rest_.empty(); }

  // Each byte carries 7 bits, lowest group first, and its top bit says that another follows: AC 02
  // is 0x2C + (2 << 7) = 44 + 256 = 300. The shift limit stops after ten bytes, and *value is set
  // only when the last byte was found.
  bool Varint(uint64_t* value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        *value = v;
        return true;
      }
    }
    return false;
  }

  // The bytes are little-endian: 01 02 00 00 reads as 0x0201, or 513. Assembling them by shifts
  // gives the same result on any host.
  bool Fixed(size_t size, uint64_t* value) {
    if (rest_.size() < size) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(rest_[i])) << (8 * i);
    rest_.remove_prefix(size);
    *value = v;
    return true;
  }

  bool Delimited(std::string_view* out) {
    uint64_t size = 0;
    // The size is compared in 64 bits before it is narrowed, so a huge length cannot wrap into a
    // small one.
    if (!Varint(&size) || size > rest_.size()) return false;
    *out = rest_.substr(0, static_cast<size_t>(size));
    rest_.remove_prefix(static_cast<size_t>(size));
    return true;
  }

  // One scalar of this wire type.
  bool Scalar(int wire_type, uint64_t* value) {
    switch (wire_type) {
      case kVarint:
        return Varint(value);
      case kFixed64Wire:
        return Fixed(8, value);
      case kFixed32Wire:
        return Fixed(4, value);
      default:
        return false;
    }
  }

  bool Skip(int wire_type) {
    std::string_view ignored;
    uint64_t value = 0;
    return wire_type == kDelimited ? Delimited(&ignored) : Scalar(wire_type, &value);
  }

 private:
  std::string_view rest_;
};

// The wire type of one element of a packed run.
int ElementWireType(FieldType type) {
  switch (type) {
    case FieldType::kFixed64:
    case FieldType::kSFixed64:
    case FieldType::kDouble:
      return kFixed64Wire;
    case FieldType::kFixed32:
    case FieldType::kSFixed32:
    case FieldType::kFloat:
      return kFixed32Wire;
    default:
      return kVarint;
  }
}

// Signed types are written as signed JSON numbers and unsigned ones as unsigned numbers, as the
// generated accessors would give them.
nlohmann::json ScalarJson(FieldType type, uint64_t raw) {
  switch (type) {
    case FieldType::kInt32:
    case FieldType::kEnum:
    case FieldType::kSFixed32:
      // A negative int32 travels as a 64-bit varint, -1 as ten bytes with all 64 bits set. Cutting
      // it to 32 bits and widening it again as signed gives -1 back.
      return static_cast<int64_t>(static_cast<int32_t>(raw));
    case FieldType::kInt64:
    case FieldType::kSFixed64:
      return static_cast<int64_t>(raw);
    case FieldType::kUInt32:
    case FieldType::kFixed32:
      return static_cast<uint64_t>(static_cast<uint32_t>(raw));
    case FieldType::kSInt32: {
      uint32_t v = static_cast<uint32_t>(raw);
      // ZigZag keeps the sign in the lowest bit: 4 gives 2, and 3 gives 1 ^ 0xFFFFFFFF, which is
      // -2.
      return static_cast<int64_t>(static_cast<int32_t>((v >> 1) ^ (0u - (v & 1))));
    }
    case FieldType::kSInt64:
      return static_cast<int64_t>((raw >> 1) ^ (0 - (raw & 1)));
    case FieldType::kBool:
      return raw != 0;
    case FieldType::kFloat: {
      float f;
      uint32_t bits = static_cast<uint32_t>(raw);
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case FieldType::kDouble: {
      double d;
      std::memcpy(&d, &raw, sizeof d);
      return d;
    }
    default:
      return raw;  // kUInt64, kFixed64
  }
}

const LoggedField* LoggedOtherwise(const MessageEntry& message, const FieldEntry& field) {
  for (const LoggedField& f : kLoggedOtherwise)
    if (std::strcmp(f.message, message.name) == 0 && std::strcmp(f.field, field.name) == 0)
      return &f;
  return nullptr;
}

// A missing key starts as null, which push_back() turns into an array; a singular field seen twice
// keeps its last value.
void Put(nlohmann::json* object, const FieldEntry& field, nlohmann::json value) {
  if (field.label == FieldLabel::kRepeated)
    (*object)[field.name].push_back(std::move(value));
  else
    (*object)[field.name] = std::move(value);
}

nlohmann::json WireJson(const MessageEntry& message, std::string_view bytes) {
  nlohmann::json j = nlohmann::json::object();
  // Indexed by a field's position in the table, not by its number.
  std::vector<int> counts(message.field_count, 0);
  for (size_t i = 0; i < message.field_count; ++i) {
    const FieldEntry& f = message.fields[i];
    // Creating the array first makes a repeated field without elements appear as []. Fields with a
    // special log form get no such entry.
    if (f.label == FieldLabel::kRepeated && !LoggedOtherwise(message, f))
      j[f.name] = nlohmann::json::array();
  }
  WireReader reader(bytes);
  while (!reader.Done()) {
    uint64_t tag = 0;
    if (!reader.Varint(&tag)) break;
    // The low three bits are the wire type and the rest is the field number: 0x12 is type 2 of
    // field 2.
    const int wire_type = static_cast<int>(tag & 7);
    const FieldEntry* field = FindField(message, static_cast<uint32_t>(tag >> 3));
    if (!field) {
      // A field of a newer schema: not ours to show.
      if (!reader.Skip(wire_type)) break;
      continue;
    }
    const LoggedField* otherwise = LoggedOtherwise(message, *field);
    if (wire_type != kDelimited) {
      uint64_t raw = 0;
      // The value is read even if it ends up not shown, since the reader must stand at the next
      // tag afterwards.
      if (!reader.Scalar(wire_type, &raw)) break;
      if (otherwise && otherwise->as == LoggedAs::kCount)
        ++counts[field - message.fields];
      else if (ElementWireType(field->type) == wire_type)
        Put(&j, *field, ScalarJson(field->type, raw));
      continue;
    }
    std::string_view data;
    if (!reader.Delimited(&data)) break;
    if (otherwise) {
      switch (otherwise->as) {
        case LoggedAs::kCount:
          ++counts[field - message.fields];
          break;
        case LoggedAs::kSizeAndMd5:
          // nlohmann::json builds an object from this list because each element is a pair that
          // starts with a string.
          Put(&j, *field, {{"size", data.size()}, {"md5", HexLower(Md5Of(std::string(data)))}});
          break;
        case LoggedAs::kText:
          Put(&j, *field, std::string(data));
          break;
      }
      continue;
    }
    switch (field->type) {
      case FieldType::kMessage:
        // The nested bytes are a view into the same buffer, and the field's table index selects
        // the layout to read them by.
        Put(&j, *field, WireJson(kMessageTable[field->message], data));
        break;
      case FieldType::kString:
        Put(&j, *field, std::string(data));
        break;
      case FieldType::kBytes:
        Put(&j, *field, HexLower(data));
        break;
      default: {
        // A packed run of scalars.
        WireReader run(data);
        uint64_t raw = 0;
        // An incomplete last element ends only this run; the outer reader is already past it.
        while (!run.Done() && run.Scalar(ElementWireType(field->type), &raw))
          Put(&j, *field, ScalarJson(field->type, raw));
      }
    }
  }
  for (size_t i = 0; i < message.field_count; ++i)
    if (counts[i] > 0) j[message.fields[i].name] = counts[i];
  return j;
}

}  // namespace

// The serialized string is a temporary that lives until WireJson() returns; the JSON holds copies,
// so no view into it remains.
nlohmann::json MessageJson(const google::protobuf::MessageLite& message) {
  const MessageEntry* entry = FindMessage(message.GetTypeName());
  if (!entry) return nlohmann::json::object();
  // The canonical form: one value per singular field, present fields only, as the accessors
  // see them; partial, since a required field may be missing (a fault leaves one out).
  return WireJson(*entry, message.SerializePartialAsString());
}

nlohmann::json RequestHeaderJson(const mobile::info::RequestHeader& header) {
  return MessageJson(header);
}

nlohmann::json RequestBodyJson(const mobile::info::Request& request) {
  nlohmann::json j = MessageJson(request);
  j.erase("header");
  return j;
}

nlohmann::json ResponseJson(const mobile::info::Response& response) {
  return MessageJson(response);
}

}  // namespace nimbix::cloud
