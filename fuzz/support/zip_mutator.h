// A structure-aware mutator for the APK fuzzers: an input that reads as a zip archive is taken
// apart into its entries, one of its fields or entry texts is changed (names, sizes, CRC-32s,
// methods, extra fields, the MANIFEST.MF and signature-file lines, the signature blocks) and
// the archive is written out again, so that mutations reach the digest and signature code
// behind the archive checks. Anything else goes to libFuzzer's own mutator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbix::fuzz {

struct ZipEntry {
  std::string name;
  uint16_t version_made = 20;
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0x21;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;  // as recorded, which need not match data
  uint64_t uncompressed_size = 0;
  std::string local_extra;
  std::string central_extra;
  std::string comment;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  std::string data;  // the stored bytes
};

struct ZipModel {
  std::vector<ZipEntry> entries;
  std::string before_directory;  // bytes between the last entry and the directory (signing block)
  std::string comment;
  bool zip64 = false;
  int32_t count_delta = 0;  // added to the entry counts the end record claims
};

// Reads a zip archive tolerantly (the end record, the central directory, each local header
// for the data). False when the bytes are no archive.
bool ParseZip(const uint8_t* data, size_t size, ZipModel* model);
// Writes the model out: local headers with their data, the central directory, the end record
// (Zip64 records too when model.zip64).
std::string WriteZip(const ZipModel& model);

// The entry's content when it is stored or deflated and inflates within limit; false otherwise.
bool EntryContent(const ZipEntry& entry, size_t limit, std::string* content);
// Replaces the entry's content, stored or deflated by method, with matching CRC-32 and sizes.
void SetEntryContent(ZipEntry* entry, const std::string& content, uint16_t method);

// LLVMFuzzerCustomMutator's work. With NIMBIX_FUZZ_PLAIN_MUTATOR set in the environment it
// hands every input to LLVMFuzzerMutate, so that its effect can be measured.
size_t MutateApk(uint8_t* data, size_t size, size_t max_size, unsigned seed);
// LLVMFuzzerCustomCrossOver's work: entries of the second archive put into the first. 0 (no
// result) unless both are archives, and with NIMBIX_FUZZ_PLAIN_MUTATOR set.
size_t CrossOverApks(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                     uint8_t* out, size_t max_out_size, unsigned seed);

}  // namespace nimbix::fuzz
