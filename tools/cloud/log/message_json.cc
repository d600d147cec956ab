#include "log/message_json.h"

#include "wire/hex.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {

namespace mi = mobile::info;

#define NX_FIELD(m, j, name) \
  if ((m).has_##name()) (j)[#name] = (m).name()
#define NX_BYTES(m, j, name) \
  if ((m).has_##name()) (j)[#name] = ToHex((m).name())

namespace {

nlohmann::json Json(const mi::CloudQueryRequestBody_AppInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_FIELD(m, j, id);
  NX_BYTES(m, j, mf_sha1);
  NX_BYTES(m, j, file_sha1);
  NX_BYTES(m, j, cert_fingerprint);
  NX_FIELD(m, j, aux_int5);
  NX_FIELD(m, j, aux_str6);
  NX_FIELD(m, j, file_type);
  NX_FIELD(m, j, file_size);
  NX_FIELD(m, j, file_path);
  NX_FIELD(m, j, aux_str10);
  NX_FIELD(m, j, aux_str11);
  NX_FIELD(m, j, aux_str12);
  NX_FIELD(m, j, aux_int13);
  NX_FIELD(m, j, aux_int14);
  NX_BYTES(m, j, aux_bytes15);
  NX_BYTES(m, j, aux_bytes16);
  NX_FIELD(m, j, aux_int17);
  NX_FIELD(m, j, ext_string);
  NX_BYTES(m, j, aux_bytes19);
  if (m.ad_plugins_size()) j["ad_plugins"] = m.ad_plugins_size();
  NX_FIELD(m, j, aux_int21);
  return j;
}

nlohmann::json Json(const mi::CloudQueryRequestBody_VeskInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_FIELD(m, j, id);
  NX_BYTES(m, j, file_sha1);
  NX_FIELD(m, j, file_size);
  NX_FIELD(m, j, file_path);
  NX_FIELD(m, j, vesk_buf_type);
  NX_BYTES(m, j, vesk_buf);
  NX_FIELD(m, j, vesk_buf_text);
  NX_FIELD(m, j, aux_int8);
  NX_FIELD(m, j, aux_str9);
  NX_FIELD(m, j, aux_str10);
  NX_FIELD(m, j, ext_string);
  return j;
}

nlohmann::json Json(const mi::TokenRequestBody::AppInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_BYTES(m, j, file_md5);
  NX_BYTES(m, j, file_sha1);
  NX_FIELD(m, j, aux_uint3);
  NX_FIELD(m, j, maker_domain);
  NX_FIELD(m, j, file_size);
  NX_FIELD(m, j, file_path);
  NX_FIELD(m, j, aux_uint7);
  NX_FIELD(m, j, aux_uint8);
  return j;
}

nlohmann::json Json(const mi::UploadRequestBody::AppMetaInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_FIELD(m, j, upload_mode);
  NX_BYTES(m, j, file_md5);
  NX_BYTES(m, j, file_sha1);
  NX_BYTES(m, j, mf_sha1);
  NX_FIELD(m, j, option_810);
  NX_FIELD(m, j, option_809);
  NX_BYTES(m, j, cert_fingerprint);
  NX_FIELD(m, j, option_811);
  NX_FIELD(m, j, file_path);
  NX_FIELD(m, j, file_size);
  NX_FIELD(m, j, option_812);
  NX_FIELD(m, j, option_813);
  NX_FIELD(m, j, aux_str13);
  return j;
}

nlohmann::json Json(const mi::UploadRequestBody::AppInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  if (m.has_meta_info()) j["meta_info"] = Json(m.meta_info());
  NX_FIELD(m, j, chunk_index);
  NX_BYTES(m, j, chunk_md5);
  NX_FIELD(m, j, chunk_length);
  NX_FIELD(m, j, chunk_count);
  if (m.has_chunk_data())
    j["chunk_data"] = {{"size", m.chunk_data().size()}, {"md5", ToHex(Md5Of(m.chunk_data()))}};
  if (m.has_origin_meta_info()) j["origin_meta_info"] = Json(m.origin_meta_info());
  return j;
}

nlohmann::json Json(const mi::CloudQueryResponseBody::AppInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_FIELD(m, j, id);
  NX_BYTES(m, j, aux_bytes2);
  NX_BYTES(m, j, file_sha1);
  NX_FIELD(m, j, level);
  NX_FIELD(m, j, sub_level);
  NX_FIELD(m, j, upload_flag);
  NX_FIELD(m, j, soft_class);
  NX_FIELD(m, j, trojan_name);
  NX_FIELD(m, j, desc);
  NX_FIELD(m, j, ext_info);
  return j;
}

nlohmann::json Json(const mi::CloudQueryResponseBody::VeskInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_FIELD(m, j, id);
  NX_BYTES(m, j, file_sha1);
  NX_FIELD(m, j, level);
  NX_FIELD(m, j, sub_level);
  NX_FIELD(m, j, score);
  NX_FIELD(m, j, soft_class);
  NX_FIELD(m, j, trojan_name);
  NX_FIELD(m, j, ext_info);
  NX_FIELD(m, j, aux_str9);
  return j;
}

nlohmann::json Json(const mi::TokenResponseBody::AppInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_BYTES(m, j, aux_bytes1);
  NX_FIELD(m, j, need_upload);
  NX_FIELD(m, j, upload_url);
  NX_FIELD(m, j, chunk_count);
  NX_FIELD(m, j, chunk_size);
  NX_FIELD(m, j, chunk_index);
  return j;
}

template <typename Repeated>
nlohmann::json List(const Repeated& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(Json(item));
  return list;
}

}  // namespace

nlohmann::json RequestHeaderJson(const mi::RequestHeader& m) {
  nlohmann::json j = nlohmann::json::object();
  NX_FIELD(m, j, version);
  NX_FIELD(m, j, product_id);
  NX_FIELD(m, j, machine_id);
  NX_FIELD(m, j, option_1);
  NX_FIELD(m, j, option_2);
  NX_FIELD(m, j, option_3);
  NX_FIELD(m, j, option_4);
  NX_FIELD(m, j, option_5);
  NX_FIELD(m, j, option_6);
  NX_FIELD(m, j, option_7);
  NX_FIELD(m, j, option_8);
  NX_FIELD(m, j, option_9);
  NX_FIELD(m, j, language);
  NX_FIELD(m, j, product_name);
  NX_FIELD(m, j, ext_json);
  NX_FIELD(m, j, client_tag);
  if (m.has_last_req_info()) {
    const auto& l = m.last_req_info();
    nlohmann::json lj = nlohmann::json::object();
    NX_FIELD(l, lj, value1);
    NX_FIELD(l, lj, value2);
    NX_FIELD(l, lj, value3);
    NX_FIELD(l, lj, value4);
    j["last_req_info"] = lj;
  }
  return j;
}

nlohmann::json RequestBodyJson(const mi::Request& r) {
  nlohmann::json j = nlohmann::json::object();
  if (r.has_cloud_query_body())
    j["cloud_query_body"] = {{"app_infos", List(r.cloud_query_body().app_infos())},
                             {"vesk_infos", List(r.cloud_query_body().vesk_infos())}};
  if (r.has_token_body()) j["token_body"] = {{"app_infos", List(r.token_body().app_infos())}};
  if (r.has_upload_body()) j["upload_body"] = {{"app_infos", List(r.upload_body().app_infos())}};
  if (r.has_upgrade_body()) j["upgrade_body"] = nlohmann::json::object();
  if (r.has_register_body()) j["register_body"] = nlohmann::json::object();
  if (r.has_cloud_config_body()) j["cloud_config_body"] = nlohmann::json::object();
  return j;
}

nlohmann::json ResponseJson(const mi::Response& r) {
  nlohmann::json j = nlohmann::json::object();
  if (r.has_header()) {
    nlohmann::json h = nlohmann::json::object();
    NX_FIELD(r.header(), h, error_code);
    j["header"] = h;
  }
  if (r.has_cloud_query_body())
    j["cloud_query_body"] = {{"app_infos", List(r.cloud_query_body().app_infos())},
                             {"vesk_infos", List(r.cloud_query_body().vesk_infos())}};
  if (r.has_token_body()) j["token_body"] = {{"app_infos", List(r.token_body().app_infos())}};
  if (r.has_upload_body()) {
    nlohmann::json u = nlohmann::json::object();
    NX_FIELD(r.upload_body(), u, result_code);
    j["upload_body"] = u;
  }
  return j;
}

}  // namespace nimbix::cloud
