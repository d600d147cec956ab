#include "upload/form_poster.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/file.h"
#include "upload/package_file.h"
#include "upload/source_file.h"
#include "util/simple_buffer.h"
#include "vproto/keyed_send.h"
#include "vproto/v11.h"

namespace nimbix {
namespace {

void RemoveFiles(const std::vector<std::string>& names) {
  // Best effort: the work folder goes, with what is left in it, on release.
  for (const std::string& name : names) (void)platform::RemoveFile(name);
}

// The package files among files (a held package has none).
void RemovePackageFiles(const std::vector<FormFile>& files) {
  for (const FormFile& file : files) {
    if (!file.held()) (void)platform::RemoveFile(file.name);
  }
}

// The form line of the file at position index: the first part is "SuspiciousFiledata", the
// later ones carry their position.
std::string FilePartLine(size_t index, const std::string& container) {
  std::string line = "\nSuspiciousFiledata";
  if (index > 0) line += std::to_string(index);
  line += '=';
  line += container;
  return line;
}

}  // namespace

bool CFormPoster::MakeContainers(const std::vector<FormFile>& files, const SessionKey& key,
                                 std::string* form, std::vector<std::string>* containers) {
  // Declared before the streams that use them, so they outlive every fclose below.
  std::unique_ptr<StreamBuffer> in_buffer(new (std::nothrow) StreamBuffer);
  std::unique_ptr<StreamBuffer> out_buffer(new (std::nothrow) StreamBuffer);
  // Containers already made go when a later one fails: nothing will post them.
  auto fail = [containers]() {
    RemoveFiles(*containers);
    containers->clear();
    return false;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const FormFile& file = files[i];
    FILE* in = nullptr;
    if (!file.held()) {
      in = platform::OpenFile(file.name, "rb");
      if (in == nullptr) return fail();
    }
    std::string container;
    FILE* out = nullptr;
    // Running out of memory while a container is made closes both streams and removes what
    // was made, as any other failure does.
    bool packed = false;
    try {
      if (!CreateContainerFile(file.name, &container, &out)) {
        if (in != nullptr) std::fclose(in);
        return fail();
      }
      containers->push_back(container);
      if (in_buffer && in != nullptr) in_buffer->Attach(in);
      if (out_buffer) out_buffer->Attach(out);
      packed = in != nullptr ? PackFile(in, out, key) : PackBytes(file.bytes, file.size, out, key);
    } catch (const std::bad_alloc&) {
      if (in != nullptr) std::fclose(in);
      if (out != nullptr) {
        std::fclose(out);
        (void)platform::RemoveFile(container);
      }
      return fail();
    }
    if (in != nullptr) std::fclose(in);
    if (std::fclose(out) != 0) packed = false;
    if (!packed) return fail();
    try {
      *form += FilePartLine(i, container);
    } catch (const std::bad_alloc&) {
      return fail();
    }
  }
  return true;
}

bool CFormPoster::PostOnce(const std::string& url, const std::vector<FormFile>& files,
                           const SessionKey& key, const CSimpleBuffer& packet,
                           CSimpleBuffer* response, int32_t timeout_ms, bool* posted) {
  // The files travel under the packet's key: the service reads the containers with the key it
  // knows from the request (the one it unwraps from an exchange).
  std::string form = body_part_name_;
  std::vector<std::string> containers;
  if (!MakeContainers(files, key, &form, &containers)) return false;
  *posted = true;
  if (Cancelled()) {
    RemoveFiles(containers);
    return false;
  }
  int32_t sent = codec_->Post(url.c_str(), form.c_str(), packet, response, timeout_ms);
  RemoveFiles(containers);
  return sent != 0;
}

bool CFormPoster::PostForm(const std::string& url, const std::vector<uint8_t>& body,
                           const std::vector<std::string>& files, std::vector<uint8_t>* reply,
                           int32_t timeout_ms) {
  std::vector<FormFile> parts(files.size());
  for (size_t i = 0; i < files.size(); ++i) parts[i].name = files[i];
  return PostFormFiles(url, body, parts, reply, timeout_ms);
}

bool CFormPoster::PostFormFiles(const std::string& url, const std::vector<uint8_t>& body,
                                const std::vector<FormFile>& files, std::vector<uint8_t>* reply,
                                int32_t timeout_ms) {
  if (body.empty() || codec_->GetHttpClient() == nullptr) return false;
  bool posted = false;
  KeyedPoster poster;
  poster.post = [&](const SessionKey& key, const CSimpleBuffer& packet, CSimpleBuffer* response) {
    return PostOnce(url, files, key, packet, response, timeout_ms, &posted);
  };
  // No repeat once cancelled: the slot keeps the refused key then, as no post follows.
  poster.stop = [this](KeyedSendPoint point) {
    return point == KeyedSendPoint::kRefused && Cancelled();
  };
  bool ok = KeyedSend(key_store_, key_slot_, body, poster, reply);
  // The package files were kept so that a repeat could make its containers anew; once their
  // containers were made and the post is over (or cancelled) they are no longer needed.
  if (posted) RemovePackageFiles(files);
  return ok;
}

}  // namespace nimbix
