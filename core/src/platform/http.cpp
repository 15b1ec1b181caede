/*
 * A blocking HTTP client on libcurl, wrapped in coroutines. Client::build creates one easy handle
 * and resolves the root set into Client::State. Client::send moves that state into a job on the
 * blocking pool. There, perform resets the handle, sets the options, callbacks and TLS hooks, runs
 * the transfer and turns curl's result into a Response or an Error. The state is put back when the
 * job returns. Certificate checks go through ssl_ctx_callback, which installs the root set and the
 * optional CertificateVerifier on each new TLS context.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace korvanta::http {

// The message is followed by each cause after ": ", for example "error sending request for url
// (u): timed out".
std::string Error::text() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// The content-type header is appended to the headers already set, not put in place of them.
Request& Request::json(std::string text) {
  body = std::move(text);
  return header("Content-Type", "application/json");
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (!next) return false;
  (void)list.release();  // curl_slist_append returns the same list, now one longer
  list.reset(next);
  return true;
}

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once for the whole process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the TLS callbacks of one request see.
struct TlsState {
  std::shared_ptr<const CertificateVerifier> verifier;
  // The root set every connection of the client verifies against; null when it cannot be read.
  X509_STORE* roots = nullptr;
  // Owns the store built from root_pem; in that case roots points into it.
  RootStore own_roots;
  std::string server_name;
  // Set by verify_callback only when the verifier rejects the certificate; cleared before each
  // request.
  std::optional<std::string> rejection;
};

// What one transfer's callbacks fill in.
struct Transfer {
  CURL* easy;
  // Shared with send's guard; once it is true, on_progress aborts the transfer.
  const std::atomic<bool>* abandoned;
  const Request* request;
  std::optional<std::uint64_t> max_body;
  std::string body;
  std::uint64_t received = 0;
  // True once a final (2xx or later) header block has ended. A failure after that point is
  // reported as a body error.
  bool headers_done = false;
  // Why the body callback stopped the transfer, when it did.
  std::optional<std::string> refusal;
};

}  // namespace

struct Client::State {
  ClientConfig config;
  std::unique_ptr<CURL, EasyDeleter> easy;
  TlsState tls;
};

namespace {

int verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* tls = static_cast<TlsState*>(arg);
  auto verdict = tls->verifier->verify_server_certificate(store, tls->server_name);
  switch (verdict.outcome) {
    case CertificateVerifier::Outcome::Accepted: return 1;
    // Returning 0 leaves OpenSSL's own error in place, so curl reports an ordinary verification
    // failure.
    case CertificateVerifier::Outcome::ChainRefused: return 0;
    case CertificateVerifier::Outcome::Rejected:
      tls->rejection = std::move(verdict.reason);
      // The application error marks a verifier rejection; the reason is kept for transfer_failure.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
  }
  return 0;
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* arg) {
  auto* tls = static_cast<TlsState*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Without a root set, every TLS connection stops here with a bad-CA-file error.
  if (!tls->roots) return CURLE_SSL_CACERT_BADFILE;
  // set1 takes its own reference, so the store stays owned by the client state or by the shared
  // set.
  SSL_CTX_set1_cert_store(ctx, tls->roots);
  // This replaces OpenSSL's whole chain verification, so the verifier has to call X509_verify_cert
  // itself.
  if (tls->verifier) SSL_CTX_set_cert_verify_callback(ctx, verify_callback, tls);
  return CURLE_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  // Bytes are counted before the check, so the chunk that crosses the limit is refused whole. For
  // example, with a limit of 1000, chunks of 600 and 600 reach 1200 and the second chunk is
  // refused.
  t->received += len;
  if (t->max_body && t->received > *t->max_body) {
    t->refusal = fmt::format("the body is larger than {} bytes", *t->max_body);
    // Returning fewer bytes than were given makes curl abort the transfer with a write error.
    return 0;
  }
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, len))) {
      t->refusal = "the body could not be stored";
      return 0;
    }
  } else {
    t->body.append(data, len);
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  // A bare line ends one block of headers; a 1xx block is followed by another block.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Informational answers (100 Continue) are followed by the real one.
    if (code >= 200) t->headers_done = true;
  }
  return size * n;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any non-zero return makes curl abort the transfer.
  return static_cast<Transfer*>(arg)->abandoned->load() ? 1 : 0;
}

std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out(host);
  curl_free(host);
  // IPv6 hosts come back in brackets. These are removed so the name works with inet_pton and with
  // the panel host comparison.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

// Failure texts name the shown address, never the requested one.
std::string scrub(std::string text, const Request& req) {
  if (req.shown_url.empty() || req.shown_url == req.url || req.url.empty()) return text;
  // Every occurrence is replaced, starting from the front of the text each time.
  for (std::size_t pos; (pos = text.find(req.url)) != std::string::npos;) text.replace(pos, req.url.size(), req.shown_url);
  return text;
}

// The lists curl reads during the transfer, so they must outlive it.
struct RequestLists {
  Slist headers;
  Slist resolve;
};

Result<RequestLists, Error> request_lists(const Request& req, const ClientConfig& config) {
  RequestLists lists;
  bool listed = true;
  // After the first failed append, the && skips the rest, so the loop only finishes the iteration.
  for (const auto& hd : req.headers) listed = listed && append(lists.headers, hd.name + ": " + hd.value);
  for (const auto& entry : config.resolve) listed = listed && append(lists.resolve, entry);
  if (!listed) return err(Error(Error::Kind::Builder, "out of memory"));
  return lists;
}

// Setting both options always keeps curl from reading the proxy environment variables.
void set_proxy_options(CURL* h, const std::optional<std::string>& proxy) {
  if (proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // An empty list: no host bypasses the proxy, whatever no_proxy says.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  } else {
    // No proxy of any kind: an empty proxy also overrides the proxy environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
}

// What every request of the client shares: the time-out, the proxy, the TLS set-up.
void set_connection_options(CURL* h, Client::State& st, const RequestLists& lists, char* errbuf) {
  // curl must not use signals for its timeouts, because transfers run on pool threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(st.config.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(st.config.connect_timeout.count()));
  if (const auto& slow = st.config.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, slow->bytes_per_second);
    // The window is at least 1, because a time of 0 would switch the low-speed check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(slow->window.count())));
  }
  set_proxy_options(h, st.config.proxy);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes curl check that the certificate matches the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The root set comes from the context callback, so curl need not parse a bundle of its own.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  // The pointer stays valid across requests because State lives on the heap and only the
  // unique_ptr moves.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &st.tls);
  if (lists.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, lists.resolve.get());
}

void set_request_options(CURL* h, const Request& req, const RequestLists& lists) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (lists.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, lists.headers.get());
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // curl does not copy POSTFIELDS, so the request body must outlive curl_easy_perform. The job
    // in send keeps the request until then.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
}

void set_callbacks(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// A transfer that curl ended with `rc`: a body cut short once the headers were in, else a failed
// request, of its own kind when the verifier rejected the certificate.
Result<Response, Error> transfer_failure(CURLcode rc, long code, const char* errbuf, const TlsState& tls,
                                         const Request& req, bool headers_done,
                                         const std::optional<std::string>& refusal) {
  std::vector<std::string> causes;
  // A refusal from on_body explains the failure better than curl's own write error, so it takes
  // the place of that error.
  if (refusal)
    causes.push_back(*refusal);
  else
    causes.push_back(scrub(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), req));
  if (tls.rejection) causes.push_back(*tls.rejection);
  if (headers_done) {
    // After the headers, the status code is still returned as a Response, and the failure travels
    // in its error field instead of failing the call.
    Response r{static_cast<std::uint16_t>(code), {}, Error(Error::Kind::Body, "error reading a body from connection", std::move(causes))};
    return r;
  }
  // A verifier rejection gets its own kind, so callers can tell a pin failure from a network
  // error.
  const auto kind = tls.rejection ? Error::Kind::CertificateRejected : Error::Kind::Request;
  const std::string& shown = req.shown_url.empty() ? req.url : req.shown_url;
  return err(Error(kind, fmt::format("error sending request for url ({})", shown), std::move(causes)));
}

Result<Response, Error> perform(Client::State& st, const Request& req, const std::atomic<bool>& abandoned) {
  CURL* h = st.easy.get();
  // Clears the options of the previous request but keeps the handle's connections and caches.
  curl_easy_reset(h);
  auto lists = request_lists(req, st.config);
  if (!lists) return err(std::move(lists).error());
  st.tls.server_name = host_of(req.url);
  // Without this, a rejection from an earlier request would be reported for this one.
  st.tls.rejection.reset();

  Transfer t{h, &abandoned, &req, st.config.max_body};
  // curl writes its message here during curl_easy_perform. The buffer lives in this frame, and the
  // next reset drops curl's pointer to it.
  char errbuf[CURL_ERROR_SIZE] = {};
  set_connection_options(h, st, *lists, errbuf);
  set_request_options(h, req, *lists);
  set_callbacks(h, t);

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // Any HTTP status, 4xx and 5xx included, counts as success here.
  if (rc == CURLE_OK) return Response{static_cast<std::uint16_t>(code), std::move(t.body), std::nullopt};
  return transfer_failure(rc, code, errbuf, st.tls, req, t.headers_done, t.refusal);
}

struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Runs when send's coroutine frame is destroyed, including when the awaiting task is dropped
  // mid-transfer. The next progress callback then aborts the transfer.
  ~AbandonOnExit() { flag->store(true); }
};

}  // namespace

RootStore roots_from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  RootStore store(X509_STORE_new());
  if (!store) return nullptr;
  int added = 0;
  // The loop ends at the first block it cannot read; certificates the store refuses are not
  // counted.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  // Reaching the end of the PEM data leaves an error on OpenSSL's queue, which would otherwise
  // show up in later calls.
  ERR_clear_error();
  // A PEM without any usable certificate gives a null store, and every TLS handshake then fails in
  // ssl_ctx_callback.
  if (added == 0) return nullptr;
  return store;
}

RootStore read_system_roots() {
  RootStore store(X509_STORE_new());
  std::string file;
  if (CURL* probe = curl_easy_init()) {
    char* path = nullptr;
    // Prefers the CA bundle path that curl was built with, and falls back to OpenSSL's default
    // file.
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) file = path;
    curl_easy_cleanup(probe);
  }
  if (file.empty()) file = X509_get_default_cert_file();
  if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) store.reset();
  ERR_clear_error();
  return store;
}

X509_STORE* RootSet::store() {
  // The loader runs only on the first call; every later call returns the same store, null
  // included.
  std::call_once(once_, [this] { store_ = loader_(); });
  return store_.get();
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

rt::Task<Result<Client, Error>> Client::build(ClientConfig config) {
  auto job = [config = std::move(config)]() mutable { return build_blocking(std::move(config)); };
  // Building touches curl and may read certificate files, so it runs off the coroutine's thread.
  co_return co_await rt::run_blocking(std::move(job));
}

Result<Client, Error> Client::build_blocking(ClientConfig config) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return err(Error(Error::Kind::Builder, "error building the HTTP client", {"curl_easy_init failed"}));
  auto st = std::make_unique<State>();
  st->tls.verifier = config.tls.verifier;
  // root_pem wins over a shared set. With neither, roots stays null.
  if (config.tls.root_pem) {
    st->tls.own_roots = roots_from_pem(*config.tls.root_pem);
    st->tls.roots = st->tls.own_roots.get();
  } else if (config.tls.roots) {
    // The client's configuration keeps the shared set alive.
    st->tls.roots = config.tls.roots->store();
  }
  st->config = std::move(config);
  st->easy = std::move(easy);
  return Client(std::move(st));
}

rt::Task<Result<Response, Error>> Client::send(Request request) {
  // state_ is empty while another send holds it, which makes the client usable by one request at a
  // time.
  if (!state_) co_return err(Error(Error::Kind::Request, "the HTTP client is in use"));
  // Set when this frame unwinds, whether the transfer finished or the task was abandoned.
  AbandonOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  // A named job: g++ 12 mishandles a lambda with captures built inside a co_await expression.
  auto job = [st = std::move(state_), req = std::move(request), flag = guard.flag]() mutable {
    // The state and the request are owned by the job, so the handle, the body and the headers
    // outlive the transfer even if the task is abandoned.
    auto result = perform(*st, req, *flag);
    return std::pair<std::unique_ptr<State>, Result<Response, Error>>(std::move(st), std::move(result));
  };
  auto done = co_await rt::run_blocking(std::move(job));
  // The state comes back only when the job returns, which lets the next send use the same handle.
  state_ = std::move(done.first);
  co_return std::move(done.second);
}

}  // namespace korvanta::http
