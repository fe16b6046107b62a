// tarsel panel's web server on Boost.Beast: one thread per connection, each request
// checked (Host, Origin, token) before it is routed, and an event stream per page.
#include "panel/panel_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/thread_safety.h"

namespace tarsel::tool::panel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMaxConnections = 64;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;  // more is answered 431 and closed
constexpr std::uint64_t kBodyLimit = 64 * 1024;    // more is answered 413 and closed
constexpr auto kKeepAlive = 1000ms;                // a comment line on a quiet event stream
// A request must come whole within this of its connection opening (or of its header
// starting to be read); a kept connection may be quiet for kIdleTimeout between
// requests; an answer or an event must be taken within kWriteTimeout.
constexpr auto kRequestTimeout = 5s;
constexpr auto kIdleTimeout = 10s;
constexpr auto kWriteTimeout = 10s;
constexpr const char* kKeepAliveHint = "timeout=5";  // the browser lets go first
constexpr const char* kTokenPlaceholder = "@TOKEN@";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The token compared in a time that does not tell how much of it was right.
bool SameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
    }
    return difference == 0;
}

// The request's path and its query's parameters (the panel's own hold no escapes).
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};

Target SplitTarget(beast::string_view target) {
    Target t;
    const std::string text(target);
    const std::size_t mark = text.find('?');
    t.path = text.substr(0, mark);
    if (mark == std::string::npos) return t;
    std::size_t at = mark + 1;
    while (at <= text.size()) {
        std::size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (!pair.empty()) {
            t.query[pair.substr(0, equals)] =
                equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        }
        at = end + 1;
    }
    return t;
}

bool ValidPageId(const std::string& id) {
    if (id.empty() || id.size() > 32) return false;
    for (char c : id) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Headers every answer carries: nothing cached, no other site may frame or read it.
void Harden(Response& res) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "frame-ancestors 'none'");
}

Response Answer(const Request& req, http::status status, const std::string& type,
                std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    Harden(res);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response Refuse(const Request& req, http::status status, const std::string& field,
                const std::string& error) {
    return Answer(
        req, status, "application/json",
        "{\"ok\":false,\"field\":" + JsonText(field) + ",\"error\":" + JsonText(error) + "}");
}

Response ReplyAnswer(const Request& req, const Reply& reply) {
    if (reply.status == 200)
        return Answer(req, http::status::ok, "application/json", "{\"ok\":true}");
    return Refuse(req, static_cast<http::status>(reply.status), reply.field, reply.error);
}

// One connection: its socket on an I/O context of its own, which its thread runs only
// while it waits for one read or write, so that each wait has a deadline and another
// thread can end it by posting a close.
struct Connection {
    net::io_context io;
    beast::tcp_stream stream{io};
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> closing{false};
    // Set once a request of it has carried the token: such a connection is never the one
    // closed to make room for another.
    std::atomic<bool> trusted{false};
};

// Ends whatever the connection waits for, now or at its next wait.
void CloseSoon(Connection& c) {
    if (c.closing.exchange(true)) return;
    net::post(c.io, [&c] {
        boost::system::error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c.stream.socket().close(ignored);
    });
}

// Runs one asynchronous read or write of the connection to its end or its deadline (when
// the stream's timer ends it with beast::error::timeout).
template <class Start>
boost::system::error_code Within(Connection& c, std::chrono::steady_clock::duration limit,
                                 Start start) {
    if (c.closing) return net::error::operation_aborted;
    boost::system::error_code result = net::error::operation_aborted;
    c.stream.expires_after(limit);
    start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
    c.io.restart();
    c.io.run();
    return result;
}

// An answer that ends the connection: the request could not be read whole.
void Unreadable(Connection& c, http::status status, const std::string& error) {
    Request req;
    req.version(11);
    req.keep_alive(false);
    Response res = Refuse(req, status, "", error);
    Within(c, kWriteTimeout, [&](auto done) { http::async_write(c.stream, res, done); });
}

}  // namespace

std::string NewToken() {
    std::random_device device;
    std::string token;
    char digits[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(device()));
        token += digits;
    }
    return token;
}

struct Server::Impl {
    Impl(Session& s, const std::string& t, std::atomic<bool>& q)
        : session_(s), token_(t), quit_(q) {}
    void Serve(Connection& c);
    std::optional<Response> Admit(Connection& c, const Request& req, const Target& target,
                                  const std::string& port);
    Response Get(const Request& req, const Target& target, bool& stream);
    Response Post(const Request& req, const Target& target);
    void StreamEvents(Connection& c, const Request& req, const std::string& page);
    // Room for one more connection: those that have ended joined, and at the limit the
    // oldest that has not shown the token closed. False when every one has.
    bool MakeRoom() REQUIRES(mutex);

    Session& session_;
    const std::string& token_;
    std::atomic<bool>& quit_;
    unsigned short port_ = 0;
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accepting;
    std::atomic<bool> stopping{false};
    Mutex mutex;
    std::list<std::unique_ptr<Connection>> connections GUARDED_BY(mutex);  // oldest first
};

Server::Server(Session& session, std::string token) : session_(session), token_(std::move(token)) {
    impl_ = std::make_unique<Impl>(session_, token_, quit_);
}

Server::~Server() {
    Stop();
}

std::string Server::Address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

bool Server::Impl::MakeRoom() {
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    std::size_t open = 0;
    for (const auto& c : connections) open += c->closing ? 0 : 1;
    if (open < kMaxConnections) return true;
    for (auto& c : connections) {
        if (!c->trusted && !c->closing) {
            CloseSoon(*c);
            return true;
        }
    }
    return false;
}

void Server::Start(unsigned short port) {
    Impl& impl = *impl_;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code error;
    impl.acceptor.open(endpoint.protocol(), error);
#if !defined(_WIN32)
    // On Linux this only lets a port in TIME_WAIT be bound again; on Windows it would let
    // the panel take a port another program listens on, so it is left off there.
    if (!error) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error) impl.acceptor.bind(endpoint, error);
    if (!error) impl.acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        throw std::runtime_error(
            "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message() +
            (port != 0 ? " (give another --port, or --port 0 for a free one)" : ""));
    }
    port_ = impl.acceptor.local_endpoint().port();
    impl.port_ = port_;

    impl.accepting = std::thread([this] {
        Impl& in = *impl_;
        for (;;) {
            auto c = std::make_unique<Connection>();
            boost::system::error_code failed;
            in.acceptor.accept(c->stream.socket(), failed);
            if (in.stopping) break;
            if (failed) continue;
            MutexLock lock(in.mutex);
            if (!in.MakeRoom()) continue;  // the new connection closed as it goes
            Connection& started = *c;
            in.connections.push_back(std::move(c));
            started.thread = std::thread([&in, &started] {
                in.Serve(started);
                boost::system::error_code ignored;
                started.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                started.stream.socket().close(ignored);
                started.done = true;
            });
        }
    });
}

void Server::Stop() {
    Impl& impl = *impl_;
    if (!impl.accepting.joinable() || impl.stopping.exchange(true)) return;
    session_.broadcast().WakeAll();
    // A blocking accept is not woken by closing its socket everywhere: a connection of
    // our own wakes it.
    {
        boost::system::error_code ignored;
        tcp::socket wake(impl.io);
        wake.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port_), ignored);
        impl.accepting.join();
        impl.acceptor.close(ignored);
    }
    MutexLock lock(impl.mutex);
    for (auto& c : impl.connections) CloseSoon(*c);
    for (auto& c : impl.connections) c->thread.join();
    impl.connections.clear();
}

// The security checks before any route: the request must name this panel as its Host
// (and as its Origin, when it gives one) and carry the token. Empty when it may go on; the
// connection is then the page's own.
std::optional<Response> Server::Impl::Admit(Connection& c, const Request& req, const Target& target,
                                            const std::string& port) {
    // DNS rebinding: a page of another site that has its name point at 127.0.0.1
    // sends its own name as Host, and its own origin.
    const std::string host(req[http::field::host]);
    const std::string origin(req[http::field::origin]);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
        return Refuse(req, http::status::forbidden, "", "Host '" + host + "' is not this panel");
    }
    if (!origin.empty() && origin != "http://127.0.0.1:" + port &&
        origin != "http://localhost:" + port) {
        return Refuse(req, http::status::forbidden, "",
                      "Origin '" + origin + "' is not this panel");
    }
    const auto it = target.query.find("token");
    if (!SameToken(it != target.query.end() ? it->second : std::string(req["X-Tarsel-Token"]),
                   token_)) {
        return Refuse(
            req, http::status::forbidden, "",
            "the access token is missing or wrong: open the address tarsel panel printed");
    }
    c.trusted = true;  // the token is right: the page's own connection
    return std::nullopt;
}

// GET: the event stream (stream set, the caller serves it), the status, or a page file.
Response Server::Impl::Get(const Request& req, const Target& target, bool& stream) {
    if (target.path == "/api/events") {
        stream = true;
        return {};
    }
    if (target.path == "/api/status") {
        return Answer(req, http::status::ok, "application/json", session_.StatusJson());
    }
    const std::string path = target.path == "/" ? "/index.html" : target.path;
    for (const Asset* a = kAssets; a->path != nullptr; ++a) {
        if (path != a->path) continue;
        std::string body(reinterpret_cast<const char*>(a->data), a->size);
        // The page's links carry the token, as every request must.
        for (std::size_t at = body.find(kTokenPlaceholder); at != std::string::npos;
             at = body.find(kTokenPlaceholder, at)) {
            body.replace(at, std::strlen(kTokenPlaceholder), token_);
        }
        return Answer(req, http::status::ok, a->type, std::move(body));
    }
    return Refuse(req, http::status::not_found, "", "no such page: " + target.path);
}

namespace {

// The page's commands, by path: what each asks of the session.
struct PageCommand {
    const char* path;
    Reply (*run)(Session& session, std::atomic<bool>& quit, const Request& req);
};

const PageCommand kCommands[] = {
    {"/api/settings", [](Session& s, std::atomic<bool>&,
                         const Request& req) { return s.ApplySettings(req.body()); }},
    {"/api/view",
     [](Session& s, std::atomic<bool>&, const Request& req) { return s.ApplyView(req.body()); }},
    {"/api/run", [](Session& s, std::atomic<bool>&, const Request&) { return s.Start(); }},
    {"/api/stop", [](Session& s, std::atomic<bool>&, const Request&) { return s.Stop(); }},
    {"/api/record",
     [](Session& s, std::atomic<bool>&, const Request& req) { return s.Record(req.body()); }},
    {"/api/autocal", [](Session& s, std::atomic<bool>&,
                        const Request& req) { return s.Autocalibrate(req.body()); }},
    {"/api/quit",
     [](Session&, std::atomic<bool>& quit, const Request&) {
         quit = true;
         return Reply::Ok();
     }},
};

}  // namespace

// POST: a command of the page that controls, as JSON.
Response Server::Impl::Post(const Request& req, const Target& target) {
    const std::string page(req["X-Tarsel-Page"]);
    const std::string type(req[http::field::content_type]);
    const std::string control = session_.CheckControl(page);
    // JSON only: a form of another site cannot send it without asking first.
    if (type.rfind("application/json", 0) != 0) {
        return Refuse(req, http::status::unsupported_media_type, "",
                      "commands are JSON (Content-Type: application/json)");
    }
    if (!control.empty()) return Refuse(req, http::status::conflict, "", control);
    for (const PageCommand& command : kCommands) {
        if (target.path == command.path) {
            return ReplyAnswer(req, command.run(session_, quit_, req));
        }
    }
    return Refuse(req, http::status::not_found, "", "no such command: " + target.path);
}

void Server::Impl::Serve(Connection& c) {
    Impl& impl = *this;
    beast::flat_buffer buffer;
    const std::string port = std::to_string(port_);
    bool first = true;
    while (!impl.stopping && !c.closing) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        // A new connection must send its request promptly; a kept one may wait longer
        // for its next, but either must send the request whole within the time-out.
        boost::system::error_code error =
            Within(c, first ? kRequestTimeout : kIdleTimeout,
                   [&](auto done) { http::async_read_header(c.stream, buffer, parser, done); });
        if (!error && !parser.is_done()) {
            error = Within(c, kRequestTimeout,
                           [&](auto done) { http::async_read(c.stream, buffer, parser, done); });
        }
        first = false;
        if (error == http::error::header_limit) {
            Unreadable(
                c, http::status::request_header_fields_too_large,
                "the request's header is over " + std::to_string(kHeaderLimit / 1024) + " KiB");
            return;
        }
        if (error == http::error::body_limit) {
            Unreadable(c, http::status::payload_too_large,
                       "the request's body is over " + std::to_string(kBodyLimit / 1024) + " KiB");
            return;
        }
        if (error) return;
        const Request& req = parser.get();
        const Target target = SplitTarget(req.target());

        bool stream = false;
        Response res;
        if (std::optional<Response> refused = Admit(c, req, target, port)) {
            res = std::move(*refused);
        } else if (req.method() == http::verb::get) {
            res = Get(req, target, stream);
        } else if (req.method() == http::verb::post) {
            res = Post(req, target);
        } else {
            res = Refuse(req, http::status::method_not_allowed, "", "GET or POST only");
        }

        if (stream) {
            const auto it = target.query.find("page");
            if (it == target.query.end() || !ValidPageId(it->second)) {
                res = Refuse(req, http::status::bad_request, "page",
                             "page: an id of 1 to 32 letters and digits");
            } else {
                StreamEvents(c, req, it->second);
                return;
            }
        }
        if (res.keep_alive()) res.set(http::field::keep_alive, kKeepAliveHint);
        error =
            Within(c, kWriteTimeout, [&](auto done) { http::async_write(c.stream, res, done); });
        if (error || !res.keep_alive()) return;
    }
}

// Server-sent events until the page goes: the status as it changes, the newest view, and
// a comment line when nothing changes, so that a page that has gone is noticed. A page
// that takes no text for the write time-out is let go.
void Server::Impl::StreamEvents(Connection& c, const Request& req, const std::string& page) {
    Impl& impl = *this;
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{res};
    boost::system::error_code error = Within(
        c, kWriteTimeout, [&](auto done) { http::async_write_header(c.stream, serializer, done); });
    if (error) return;
    session_.PageOpened(page);
    session_.Tick();
    Broadcast::Message seen;
    while (!impl.stopping && !c.closing && !error) {
        const Broadcast::Message latest = session_.broadcast().Wait(seen, kKeepAlive);
        std::string text;
        if (latest.statusNumber != seen.statusNumber) {
            text += "event: status\ndata: " + latest.status + "\n\n";
        }
        if (latest.viewNumber != seen.viewNumber && !latest.view.empty()) {
            text += "event: view\ndata: " + latest.view + "\n\n";
        }
        if (text.empty()) text = ": quiet\n\n";
        seen = latest;
        error = Within(c, kWriteTimeout,
                       [&](auto done) { net::async_write(c.stream, net::buffer(text), done); });
    }
    session_.PageClosed(page);
}

}  // namespace tarsel::tool::panel
