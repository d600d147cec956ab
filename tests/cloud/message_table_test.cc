// The message table generated at build time, held against the descriptor set that protoc wrote
// for the schemas: every message and every field, with its number, name, type, label and message
// type, and nothing else; and the request log's exceptions name fields that exist.
#include "log/message_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "log/logged_fields.h"

namespace nimbix::cloud {
namespace {

namespace pb = google::protobuf;

// TYPE_GROUP is the one protobuf field type without an entry here, so a group in the schemas fails
// the count check in the field test instead of being compared.
const std::map<pb::FieldDescriptor::Type, FieldType> kTypes = {
    {pb::FieldDescriptor::TYPE_INT32, FieldType::kInt32},
    {pb::FieldDescriptor::TYPE_INT64, FieldType::kInt64},
    {pb::FieldDescriptor::TYPE_UINT32, FieldType::kUInt32},
    {pb::FieldDescriptor::TYPE_UINT64, FieldType::kUInt64},
    {pb::FieldDescriptor::TYPE_SINT32, FieldType::kSInt32},
    {pb::FieldDescriptor::TYPE_SINT64, FieldType::kSInt64},
    {pb::FieldDescriptor::TYPE_BOOL, FieldType::kBool},
    {pb::FieldDescriptor::TYPE_ENUM, FieldType::kEnum},
    {pb::FieldDescriptor::TYPE_FIXED32, FieldType::kFixed32},
    {pb::FieldDescriptor::TYPE_FIXED64, FieldType::kFixed64},
    {pb::FieldDescriptor::TYPE_SFIXED32, FieldType::kSFixed32},
    {pb::FieldDescriptor::TYPE_SFIXED64, FieldType::kSFixed64},
    {pb::FieldDescriptor::TYPE_FLOAT, FieldType::kFloat},
    {pb::FieldDescriptor::TYPE_DOUBLE, FieldType::kDouble},
    {pb::FieldDescriptor::TYPE_STRING, FieldType::kString},
    {pb::FieldDescriptor::TYPE_BYTES, FieldType::kBytes},
    {pb::FieldDescriptor::TYPE_MESSAGE, FieldType::kMessage},
};

// Appends the message before its nested ones and recurses, so nesting of any depth is flattened
// into one list. The entry types that protobuf creates for map fields are nested types too, so the
// table must hold them as well.
void Collect(const pb::Descriptor* message, std::vector<const pb::Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) Collect(message->nested_type(i), out);
}

class MessageTable : public testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorSet set;
    std::ifstream in(NIMBIX_CLOUD_SCHEMA_SET, std::ios::binary);
    ASSERT_TRUE(in && set.ParseFromIstream(&in)) << NIMBIX_CLOUD_SCHEMA_SET;
    for (const pb::FileDescriptorProto& proto : set.file()) {
      // BuildFile returns null when a file imports one that the pool does not hold yet, so the set
      // has to list each file after its imports.
      const pb::FileDescriptor* file = pool_.BuildFile(proto);
      ASSERT_NE(file, nullptr) << proto.name();
      // A file lists only its top-level messages; Collect adds what is nested in them.
      for (int i = 0; i < file->message_type_count(); ++i)
        Collect(file->message_type(i), &messages_);
    }
    // An empty file parses as a valid, empty set. Without this check the loops over messages_
    // would then pass without comparing anything.
    ASSERT_FALSE(messages_.empty());
  }

  // Owns every descriptor that messages_ points to, so the pointers are good only while the pool
  // lives.
  pb::DescriptorPool pool_;
  std::vector<const pb::Descriptor*> messages_;
};

TEST_F(MessageTable, HoldsEveryMessageOfTheSchemasAndNoOther) {
  // The equal count is what rules out extra entries: the loop below only proves that each schema
  // message is found, and would not notice one entry too many.
  EXPECT_EQ(kMessageCount, messages_.size());
  for (const pb::Descriptor* d : messages_)
    EXPECT_NE(FindMessage(d->full_name()), nullptr) << d->full_name();
  EXPECT_EQ(FindMessage("mobile.info.NoSuchMessage"), nullptr);
}

TEST_F(MessageTable, HoldsEveryFieldAsTheSchemasDeclareIt) {
  for (const pb::Descriptor* d : messages_) {
    const MessageEntry* m = FindMessage(d->full_name());
    ASSERT_NE(m, nullptr) << d->full_name();
    // Works as the message count does: together with the lookup of each number below, it leaves no
    // room for a field the schema lacks. It is fatal because the comparisons after it would only
    // repeat the mismatch.
    ASSERT_EQ(m->field_count, static_cast<size_t>(d->field_count())) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      SCOPED_TRACE(fd->full_name());
      // The lookup goes by field number, so the test does not depend on the order of fields within
      // the table.
      const FieldEntry* f = FindField(*m, static_cast<uint32_t>(fd->number()));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->name, fd->name());
      // Checked first because at() throws on a missing key, which would end the test without
      // naming the type.
      ASSERT_EQ(kTypes.count(fd->type()), 1u);
      EXPECT_EQ(f->type, kTypes.at(fd->type()));
      EXPECT_EQ(f->label, fd->is_repeated()   ? FieldLabel::kRepeated
                          : fd->is_required() ? FieldLabel::kRequired
                                              : FieldLabel::kOptional);
      EXPECT_EQ(f->packed, fd->is_packed());
      if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        // The message member is an index into kMessageTable, with -1 for fields that are not
        // messages. Both bounds are fatal checks because the next line uses it as a subscript;
        // comparing names there then shows that it leads to the right entry.
        ASSERT_GE(f->message, 0);
        ASSERT_LT(static_cast<size_t>(f->message), kMessageCount);
        EXPECT_EQ(kMessageTable[f->message].name, fd->message_type()->full_name());
      } else {
        EXPECT_EQ(f->message, -1);
      }
    }
    // A number the message does not declare is an unknown field.
    EXPECT_EQ(FindField(*m, 536870911), nullptr);
  }
}

// A renamed or retyped field would otherwise silently leave its exception behind.
TEST_F(MessageTable, LoggedExceptionsNameFieldsOfFittingType) {
  for (const LoggedField& e : kLoggedOtherwise) {
    SCOPED_TRACE(std::string(e.message) + "." + e.field);
    const pb::Descriptor* d = pool_.FindMessageTypeByName(e.message);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* fd = d->FindFieldByName(e.field);
    ASSERT_NE(fd, nullptr);
    // A count can only be taken of a repeated field. Every other way of logging in the list is
    // expected to apply to a bytes field.
    if (e.as == LoggedAs::kCount)
      EXPECT_TRUE(fd->is_repeated());
    else
      EXPECT_EQ(fd->type(), pb::FieldDescriptor::TYPE_BYTES);
  }
}

}  // namespace
}  // namespace nimbix::cloud
