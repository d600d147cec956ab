/*
 * Runs the cloud service behind a libmicrohttpd daemon. Bind opens the listening socket; Run
 * starts the daemon on it, blocks until Stop and then shuts down in a fixed order. For each
 * request the daemon calls OnRequest several times: at the headers, with body pieces, and a last
 * time when Answer builds the reply; OnCompleted frees the request's Connection. Answer passes
 * service requests to CloudService and handles the control paths itself. Replies with a delay wait
 * in ReplyDelayer, whose thread resumes their connections.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http/multipart_form.h"

namespace nimbix::cloud {

// Replies that a fault delays wait here, their connection suspended, so that no thread sleeps
// for them; Shutdown() releases them all before the daemon stops.
class ReplyDelayer {
 public:
  ReplyDelayer() : thread_([this] { Loop(); }) {}
  ~ReplyDelayer() { Shutdown(); }

  // Suspends the connection until the delay has passed; false once shutting down (then the
  // reply goes out at once).
  bool Delay(MHD_Connection* connection, int delay_ms) {
    // Suspending and queueing happen under one lock, so Loop cannot resume a connection that is
    // not yet suspended, and Shutdown cannot miss one.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    MHD_suspend_connection(connection);
    due_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), connection);
    // Wakes Loop, as the new entry may be due before the one it is waiting for.
    cv_.notify_all();
    return true;
  }

  // A second call returns at the flag without joining, so the destructor may follow an explicit
  // Shutdown. The first call returns only after Loop has released what was waiting.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
    }
    // Joined outside the block above, because Loop needs the mutex to leave its wait.
    thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Holds the lock except while waiting. After each wake-up it looks at the map afresh, so
  // spurious wake-ups and newly added earlier entries need no special case.
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopping_) break;
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      MHD_resume_connection(first->second);
      due_.erase(first);
    }
    for (auto& [when, connection] : due_) MHD_resume_connection(connection);
    due_.clear();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Ordered by due time, so begin() is the next to release; a multimap, because two replies can
  // share one instant.
  std::multimap<Clock::time_point, MHD_Connection*> due_;
  // Declared last, so that the mutex, condition variable and map exist before Loop starts using
  // them.
  std::thread thread_;
};

// What one request has gathered; lives from its headers to its completion.
struct CloudHttpServer::Connection {
  std::string method;
  std::string path;
  std::string remote_addr;
  std::string content_type;
  // From Content-Length; 0 also stands for no such header.
  uint64_t declared_bytes = 0;
  std::string body;
  bool answered = false;  // a reply is queued, or waits for its delay
  // True while the reply waits in ReplyDelayer; it tells the next OnRequest call to queue the
  // reply rather than take it as queued.
  bool delayed = false;
  int status = 0;
  std::string reply_body;
  std::string reply_type;
};

namespace {

enum class Route { kNone, kService, kControlFaults, kControlForgetKeys, kControlStatus };

// With control off, the control paths give kNone and are answered with 404 like any unknown path.
// So is a known path with a method it does not take.
Route RouteOf(const std::string& method, const std::string& path, bool control) {
  if (method == "POST" && (path == kQueryPath || path == kTokenPath || path == kDirectUploadPath ||
                           path == kChunkUploadPath))
    return Route::kService;
  if (!control) return Route::kNone;
  if (path == "/control/faults" && (method == "POST" || method == "GET" || method == "DELETE"))
    return Route::kControlFaults;
  if (path == "/control/forget-keys" && method == "POST") return Route::kControlForgetKeys;
  if (path == "/control/status" && method == "GET") return Route::kControlStatus;
  return Route::kNone;
}

// Returns an empty string when the address is unavailable or of another family. IsLoopbackAddress
// is false for that, so control requests from such a client are refused.
std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// An absent header and an empty one both come back as an empty string.
std::string HeaderValue(MHD_Connection* connection, const char* name) {
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return v ? v : "";
}

void SetReply(CloudHttpServer::Connection* c, int status, const std::string& body,
              const std::string& type) {
  c->status = status;
  c->reply_body = body;
  c->reply_type = type;
}

void SetJson(CloudHttpServer::Connection* c, int status, const nlohmann::json& j) {
  SetReply(c, status, j.dump(), "application/json");
}

// MUST_COPY gives the response its own bytes, so it does not depend on how long the Connection
// lives. Destroying the response after queueing drops just this function's reference; the daemon
// holds its own until the reply is sent.
MHD_Result Queue(MHD_Connection* connection, const CloudHttpServer::Connection& c) {
  MHD_Response* response = MHD_create_response_from_buffer(
      c.reply_body.size(), const_cast<char*>(c.reply_body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  if (!c.reply_type.empty())
    MHD_add_response_header(response, "Content-Type", c.reply_type.c_str());
  // After a refusal the rest of what the client sent is not trusted to start a new request.
  if (c.status >= 400) MHD_add_response_header(response, "Connection", "close");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(c.status), response);
  MHD_destroy_response(response);
  return queued;
}

// Exceptions must not travel through the C library's frames, so they are caught here and turned
// into MHD_NO.
MHD_Result RequestTrampoline(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* /*version*/, const char* upload_data,
                             size_t* upload_data_size, void** state) {
  try {
    return static_cast<CloudHttpServer*>(cls)->OnRequest(connection, url, method, upload_data,
                                                         upload_data_size, state) == MHD_YES
               ? MHD_YES
               : MHD_NO;
  } catch (const std::exception&) {
    return MHD_NO;  // out of memory: the daemon closes the connection
  }
}

void CompletedTrampoline(void* cls, MHD_Connection* connection, void** state,
                         MHD_RequestTerminationCode toe) {
  static_cast<CloudHttpServer*>(cls)->OnCompleted(connection, state, static_cast<int>(toe));
}

// Text beyond 511 characters is cut off. Trailing newlines and spaces go, so that the log entry
// holds just the message.
void MessageTrampoline(void* cls, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  static_cast<CloudHttpServer*>(cls)->OnDaemonMessage(message);
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "::1") return true;
  const std::string mapped = "::ffff:";
  std::string v4 =
      address.compare(0, mapped.size(), mapped) == 0 ? address.substr(mapped.size()) : address;
  return v4.compare(0, 4, "127.") == 0;
}

// Values below 1 are raised to 1: they are later cast to unsigned, where a negative number would
// turn huge, and the daemon takes a timeout of 0 as no timeout.
CloudHttpServer::CloudHttpServer(CloudService* service, HttpSettings settings)
    : service_(service), settings_(std::move(settings)) {
  if (settings_.threads < 1) settings_.threads = 1;
  if (settings_.header_timeout_s < 1) settings_.header_timeout_s = 1;
  if (settings_.read_timeout_s < 1) settings_.read_timeout_s = 1;
}

// Closes a socket that was bound but not handed over; Run sets listen_fd_ to -1 once the daemon
// owns it.
CloudHttpServer::~CloudHttpServer() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Returns the bound port, or -1 with *error filled. The resolved addresses are tried in order
// until one binds and listens. A failed call leaves an earlier bound socket as it was.
int CloudHttpServer::Bind(std::string* error) {
  const std::string where = settings_.listen + ":" + std::to_string(settings_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(settings_.port);
  if (getaddrinfo(settings_.listen.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
    *error = "cannot listen on " + where + ": the address does not resolve";
    return -1;
  }
  int cause = 0;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      cause = errno;
      continue;
    }
    // SO_REUSEADDR alone allows a restart over TIME_WAIT; SO_REUSEPORT would let a second
    // service bind the same port and take half of the clients.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // With IPV6_V6ONLY off, a socket on the IPv6 wildcard address also takes IPv4 clients, which
    // then appear with mapped addresses.
    if (a->ai_family == AF_INET6) {
      int no = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 512) != 0) {
      // errno is saved before close, which may overwrite it.
      cause = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    if (cause == EADDRINUSE) {
      *error = "port " + std::to_string(settings_.port) +
               " is already in use (another process listens on " + where + ")";
    } else {
      *error = "cannot listen on " + where;
      if (cause != 0) *error += std::string(": ") + std::strerror(cause);
    }
    return -1;
  }
  // The port is read back from the socket, because with port 0 in the settings the system picks
  // one.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const int port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = fd;
  return port;
}

// Needs a successful Bind; returns false without a socket or when the daemon does not start. A
// Stop that came before it makes it return true at once.
bool CloudHttpServer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_requested_) return true;
  if (listen_fd_ < 0) return false;
  // Created before the daemon, whose threads may call Delay as soon as they run.
  delayer_ = std::make_unique<ReplyDelayer>();
  // The header limit is the daemon's time-out; a request's own is raised to the body limit
  // once its headers are in, and lowered again when it completes (for a kept-alive
  // connection's next request).
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &RequestTrampoline, this,
      // The logger comes first, so that no message of the daemon reaches stderr.
      MHD_OPTION_EXTERNAL_LOGGER, &MessageTrampoline, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(settings_.threads),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(settings_.header_timeout_s),
      MHD_OPTION_NOTIFY_COMPLETED, &CompletedTrampoline, this, MHD_OPTION_END);
  if (!daemon) {
    delayer_.reset();
    return false;
  }
  listen_fd_ = -1;  // the daemon closes it
  // The wait releases mutex_, which lets Stop get in and set the flag.
  stop_requested_cv_.wait(lock, [this] { return stop_requested_; });
  lock.unlock();
  // Delayed replies first: the daemon must hold no suspended connection when it stops. It then
  // closes the listening socket and every connection and joins its threads.
  delayer_->Shutdown();
  MHD_stop_daemon(daemon);
  // Destroyed after the daemon: until its threads are joined, a handler may still call Delay,
  // which then returns false so that the reply goes out directly.
  delayer_.reset();
  return true;
}

// Setting the flag under the lock keeps it from changing between Run's check and its wait, which
// would lose the wake-up.
void CloudHttpServer::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = true;
  stop_requested_cv_.notify_all();
}

// Status 0 means that no reply was sent, and the entry then has no reply part. body_bytes is what
// has arrived so far, not what was declared.
void CloudHttpServer::LogRefusal(const Connection& c, int status, const std::string& why) {
  RequestLog* log = service_->request_log();
  if (!log) return;
  nlohmann::json entry = {
      {"path", c.path}, {"method", c.method}, {"remote", c.remote_addr}, {"error", why}};
  if (status) entry["reply"] = {{"http_status", status}};
  if (c.declared_bytes) entry["body_bytes"] = c.body.size();
  log->Write(std::move(entry));
}

void CloudHttpServer::OnDaemonMessage(const std::string& message) {
  RequestLog* log = service_->request_log();
  if (log) log->Write({{"error", message}, {"source", "http"}});
}

// *state is null on a request's first call and holds its Connection after that. Returning MHD_YES
// without a queued reply lets the daemon go on with the request.
int CloudHttpServer::OnRequest(void* conn, const char* url, const char* method,
                               const char* upload_data, size_t* upload_data_size, void** state) {
  auto* connection = static_cast<MHD_Connection*>(conn);
  auto* c = static_cast<Connection*>(*state);
  if (!c) {
    // The headers are complete: route, check the declared body, and give the body its own
    // time limit.
    c = new Connection;
    *state = c;
    c->method = method;
    c->path = url;
    c->remote_addr = ClientAddress(connection);
    c->content_type = HeaderValue(connection, "Content-Type");
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(settings_.read_timeout_s));
    const Route route = RouteOf(c->method, c->path, settings_.enable_control);
    const bool body_method = c->method == "POST" || c->method == "PUT" || c->method == "PATCH";
    const std::string length = HeaderValue(connection, "Content-Length");
    if (!length.empty()) c->declared_bytes = std::strtoull(length.c_str(), nullptr, 10);
    std::string why;
    int status = 0;
    // Checked before the route, so a POST without a length gets 411 even on an unknown path.
    if (!HeaderValue(connection, "Transfer-Encoding").empty() || (body_method && length.empty())) {
      // The library's client always declares the length; a chunked body or one read until
      // the connection closes is refused before it is read.
      status = 411;
      why = "a request body must declare its Content-Length";
      SetReply(c, status, why + "\n", "text/plain");
    } else if (route == Route::kNone) {
      status = 404;
      why = "no such endpoint";
    } else if (c->declared_bytes > settings_.max_request_bytes) {
      status = 413;
      why = "the body of " + std::to_string(c->declared_bytes) + " bytes is over the limit of " +
            std::to_string(settings_.max_request_bytes);
    }
    if (status) {
      // 404 and 413 go out with an empty body; 411 has set its text above. The reason is logged in
      // each case.
      if (c->reply_body.empty()) SetReply(c, status, "", "");
      LogRefusal(*c, status, why);
      c->answered = true;
      return Queue(connection, *c);
    }
    // Reserves at most 1 MiB up front, because the length is only the client's claim; a longer
    // body grows as it arrives.
    c->body.reserve(static_cast<size_t>(std::min<uint64_t>(c->declared_bytes, 1u << 20)));
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    // Pieces that follow an answer are dropped. Setting the size to 0 reports the piece as
    // consumed; otherwise the daemon would offer the same bytes again.
    if (!c->answered) c->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (c->answered && !c->delayed) return MHD_YES;  // queued already
  // This is the call after ReplyDelayer resumed the connection: Answer has already stored the
  // reply, so it only needs queueing. Clearing the flag makes any later call take the branch
  // above.
  if (c->delayed) {
    c->delayed = false;
    return Queue(connection, *c);
  }
  return Answer(connection, c);
}

// Runs once the body is complete. OnRequest has already refused unknown routes, so only service
// and control routes get here, and the last branch below can only be the status request.
int CloudHttpServer::Answer(void* conn, Connection* c) {
  auto* connection = static_cast<MHD_Connection*>(conn);
  // Set first, so that OnCompleted does not report the request as cut short if something below
  // fails.
  c->answered = true;
  try {
    const Route route = RouteOf(c->method, c->path, settings_.enable_control);
    if (route == Route::kService) {
      CloudRequest r;
      r.path = c->path;
      r.remote_addr = c->remote_addr;
      r.multipart = IsMultipartForm(c->content_type);
      if (r.multipart) {
        std::string why;
        if (!ParseMultipartForm(c->content_type, c->body, &r.parts, &why)) {
          SetReply(c, 400, why + "\n", "text/plain");
          LogRefusal(*c, 400, why);
          return Queue(connection, *c);
        }
        // Parts by name, as the service has always seen them (same names keep their order).
        std::stable_sort(r.parts.begin(), r.parts.end(),
                         [](const HttpPart& a, const HttpPart& b) { return a.name < b.name; });
      } else {
        r.body = std::move(c->body);
      }
      c->body.clear();
      CloudReply reply = service_->Handle(r);
      SetReply(c, reply.http_status, reply.body, reply.content_type);
      if (reply.delay_ms > 0) {
        // The reply and this flag are stored before the connection is suspended, since OnRequest
        // goes by them once it is resumed. When Delay returns false, the flag is taken back and
        // the reply is queued now.
        c->delayed = true;
        if (delayer_->Delay(connection, reply.delay_ms)) return MHD_YES;
        c->delayed = false;
      }
      return Queue(connection, *c);
    }
    // The control endpoint: every request must come from this machine.
    if (!IsLoopbackAddress(c->remote_addr)) {
      SetJson(c, 403, {{"error", "control requests are accepted from loopback clients only"}});
      LogRefusal(*c, 403, "control request from a client that is not on loopback");
      return Queue(connection, *c);
    }
    FaultPlan& plan = service_->fault_plan();
    if (route == Route::kControlFaults && c->method == "POST") {
      // With exceptions turned off, parse returns a discarded value for bad JSON, which leads to a
      // 400 instead of the 500 in the catch below.
      nlohmann::json j = nlohmann::json::parse(c->body, nullptr, false);
      std::string error;
      std::vector<Fault> faults;
      if (j.is_discarded()) {
        error = "body is not JSON";
      } else {
        // A single fault object is accepted as a list of one.
        if (!j.is_array()) j = nlohmann::json::array({j});
        for (const auto& item : j) {
          Fault f;
          // ParseFault must set error when it fails, since the test below looks at the text alone.
          if (!ParseFault(item, &f, &error)) break;
          faults.push_back(f);
        }
      }
      if (!error.empty()) {
        SetJson(c, 400, {{"error", error}});
        LogRefusal(*c, 400, error);
        return Queue(connection, *c);
      }
      // Reached only when every item parsed: if the second of three is bad, none is queued.
      plan.Add(faults);
      SetJson(c, 200, {{"queued", faults.size()}, {"pending", plan.Pending().size()}});
    } else if (route == Route::kControlFaults && c->method == "GET") {
      nlohmann::json list = nlohmann::json::array();
      for (const Fault& f : plan.Pending()) list.push_back(f.ToJson());
      SetJson(c, 200, {{"pending", list}});
    } else if (route == Route::kControlFaults) {
      plan.Clear();
      SetJson(c, 200, {{"pending", 0}});
    } else if (route == Route::kControlForgetKeys) {
      // Read before ForgetAll, so that the reply can say how many keys there were.
      size_t n = service_->key_registry().size();
      service_->key_registry().ForgetAll();
      SetJson(c, 200, {{"forgotten", n}});
    } else {
      SetJson(
          c, 200,
          {{"keys", service_->key_registry().size()}, {"pending_faults", plan.Pending().size()}});
    }
  } catch (const std::exception& e) {
    // The client gets a fixed text; the exception's message goes to the log only.
    SetReply(c, 500, "internal error", "text/plain");
    LogRefusal(*c, 500, std::string("internal error: ") + e.what());
  }
  return Queue(connection, *c);
}

// Ends the life of the Connection that OnRequest allocated. A null state means that no Connection
// was made, so there is nothing to log or free.
void CloudHttpServer::OnCompleted(void* conn, void** state, int termination) {
  auto* c = static_cast<Connection*>(*state);
  *state = nullptr;
  if (!c) return;
  if (!c->answered) {
    // The client went silent or away before its body was complete: the connection is closed,
    // so nothing it sends later is read as a new request.
    const char* how = termination == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ? "the read timed out"
                      : termination == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN
                          ? "the service stopped"
                          : "the client closed the connection";
    // Status 0, as no reply went out. With 300 of 1000 declared bytes received, the entry says the
    // body was cut short at 300 of 1000 bytes and names the cause.
    LogRefusal(*c, 0,
               "the body was cut short at " + std::to_string(c->body.size()) + " of " +
                   std::to_string(c->declared_bytes) + " bytes (" + how + ")");
  }
  delete c;
  // A kept-alive connection waits for its next request's headers under the header limit.
  if (termination == MHD_REQUEST_TERMINATED_COMPLETED_OK)
    MHD_set_connection_option(static_cast<MHD_Connection*>(conn), MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(settings_.header_timeout_s));
}

}  // namespace nimbix::cloud
