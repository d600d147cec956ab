// Tavrixconf64 stand-in: the configuration half of the object factory. It makes XML documents
// (pugixml, with XPath 1.0 for node selection) and nothing else.
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string>

#include "ref_counted.h"
#include "utf.h"

namespace nimbix::companions {
namespace {

// Nodes keep the document they came from alive; loading new text into a document starts a
// new tree, so nodes selected earlier stay valid.
struct Tree {
  pugi::xml_document doc;
};

HRESULT NewSysString(const std::string& utf8, SysString* out) {
  std::u16string wide;
  if (!Utf8To16(utf8, &wide)) return kE_FAIL;
  *out = SysStringAlloc(wide.data(), wide.size());
  return *out == nullptr ? kE_OUTOFMEMORY : kS_OK;
}

class XmlNode final : public RefCounted<XmlNode, IXmlNode> {
 public:
  static constexpr InterfaceId kInterfaceId = kIID_IXmlDocument;

  XmlNode(std::shared_ptr<Tree> tree, pugi::xml_node node, bool is_document)
      : tree_(std::move(tree)), node_(node), is_document_(is_document) {}

  HRESULT GetText(SysString* text) override {
    if (text == nullptr) return kE_POINTER;
    *text = nullptr;
    try {
      // string(.) is the text of the node and all its descendants, as a DOM's text reads.
      pugi::xpath_query query("string(.)");
      return NewSysString(query.evaluate_string(pugi::xpath_node(node_)), text);
    } catch (const std::bad_alloc&) {
      return kE_OUTOFMEMORY;
    } catch (...) {
      return kE_FAIL;
    }
  }

  HRESULT SelectSingleNode(SysString xpath, IXmlNode** node) override {
    if (xpath == nullptr || node == nullptr) return kE_POINTER;
    *node = nullptr;
    try {
      std::string path;
      if (!Utf16To8(xpath, SysStringLength(xpath), &path)) return kE_INVALIDARG;
      pugi::xpath_node found = node_.select_node(path.c_str());
      if (!found.node()) return 1;  // no match: success without a node, like a DOM's S_FALSE
      auto* result = new (std::nothrow) XmlNode(tree_, found.node(), false);
      if (result == nullptr) return kE_OUTOFMEMORY;
      *node = result;
      return kS_OK;
    } catch (const std::bad_alloc&) {
      return kE_OUTOFMEMORY;
    } catch (...) {
      return kE_INVALIDARG;  // an expression pugixml cannot compile
    }
  }

  HRESULT LoadXml(SysString text, int32_t* parsed) override {
    if (text == nullptr || parsed == nullptr) return kE_POINTER;
    *parsed = 0;
    if (!is_document_) return kE_NOTIMPL;
    try {
      std::string utf8;
      auto tree = std::make_shared<Tree>();
      if (!Utf16To8(text, SysStringLength(text), &utf8)) return 1;
      pugi::xml_parse_result result =
          tree->doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
      if (!result) return 1;
      tree_ = std::move(tree);
      node_ = tree_->doc;
      *parsed = 1;
      return kS_OK;
    } catch (...) {
      return kE_OUTOFMEMORY;
    }
  }

 private:
  std::shared_ptr<Tree> tree_;
  pugi::xml_node node_;
  bool is_document_;
};

}  // namespace
}  // namespace nimbix::companions

using nimbix::companions::Tree;
using nimbix::companions::XmlNode;

NIMBIX_COMPANION_EXPORT nimbix::HRESULT CreateObject(const nimbix::InterfaceId* iid,
                                                     void** object) {
  if (iid == nullptr || object == nullptr) return nimbix::kE_POINTER;
  *object = nullptr;
  if (*iid != nimbix::kIID_IXmlDocument) return nimbix::kE_NOINTERFACE;
  try {
    auto tree = std::make_shared<Tree>();
    auto* document = new XmlNode(tree, tree->doc, true);
    *object = static_cast<nimbix::IXmlNode*>(document);
    return nimbix::kS_OK;
  } catch (...) {
    return nimbix::kE_OUTOFMEMORY;
  }
}

NIMBIX_COMPANION_EXPORT nimbix::HRESULT InitLibs(void*) {
  return nimbix::kS_OK;
}
