// dvrcore-exporter: serves the metrics of one or more cores over HTTP for Prometheus, asking each
// core through its control socket whenever it is scraped.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text_escape.h"
#include "live_view/fleet_scrape.h"
#include "tools/cli/tool_options.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr unsigned short DefaultPort = 19471;
// A request's header (no body is taken) and the time a client has to send one.
constexpr size_t MaxRequestBytes = 8192;
constexpr std::chrono::seconds RequestTime{10};
// Time for writing an answer; a scraper that reads slower loses its connection.
constexpr std::chrono::seconds AnswerTime{30};
// Connections at once; a client past it is closed at once.
constexpr int MaxConnections = 32;
// Scrapes at once; a request past it is answered 503.
constexpr int MaxScrapes = 4;

const char* const Usage =
    "usage: dvrcore-exporter [--dir [NAME=]DIR]... [--listen ADDRESS:PORT] [--timeout SECONDS]\n"
    "       dvrcore-exporter --help | --version\n"
    "\n"
    "Serves the metrics of the cores whose working directories are given (default: the current\n"
    "directory) in the Prometheus text format at http://ADDRESS:PORT/metrics, asking every core\n"
    "through its control socket DIR/dvrcore.sock at each scrape, all at once. Each core's samples\n"
    "carry the label core=\"NAME\"; without NAME= (a NAME holds no slash) the name is the last part\n"
    "of DIR's absolute path. dvrcore_up{core=\"NAME\"} is 0 for a core that is not running or does\n"
    "not answer in time. The control socket admits only the cores' own user and root: run the\n"
    "exporter as the cores' user.\n"
    "\n"
    "  --dir [NAME=]DIR        a core to ask; repeatable\n"
    "  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:19471; [::1]:PORT for IPv6;\n"
    "                          port 0 picks a free one); the address listened on is printed\n"
    "  --timeout SECONDS       how long to wait for each core's answer (default 2)\n"
    "\n"
    "Answers GET /metrics and GET / (a page linking to it); other paths 404, other methods 405,\n"
    "malformed or oversized requests 400. exit status: 0 stopped by a signal, 1 cannot listen,\n"
    "2 usage error\n";

void Report(const std::string& text) {
    std::fprintf(stderr, "dvrcore-exporter: %s\n", text.c_str());
}

bool ParseListen(const std::string& text, tcp::endpoint* endpoint) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end || port > 65535) return false;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) return false;
    *endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    return true;
}

struct Server {
    Server(boost::asio::io_context& io, FleetScraper& scraper) : io(io), acceptor(io), scraper(scraper) {}
    boost::asio::io_context& io;
    tcp::acceptor acceptor;
    FleetScraper& scraper;
    boost::asio::thread_pool scrapes{MaxScrapes};
    // Sessions may outlive the server in handlers the stopped I/O service destroys last.
    std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> scraping{0};
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, tcp::socket socket)
        : server_(server), connections_(server.connections), stream_(std::move(socket)) {
        ++*connections_;
    }
    ~Session() { --*connections_; }

    void Read() {
        parser_.emplace();
        parser_->header_limit(MaxRequestBytes);
        parser_->body_limit(0);
        stream_.expires_after(RequestTime);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
    }

private:
    void OnRead(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == boost::asio::error::operation_aborted || error == boost::asio::error::connection_reset)
            return Close();
        if (error) {
            // Whatever is wrong with it, a request that does not parse ends its connection.
            keepAlive_ = false;
            return Answer(http::status::bad_request, "text/plain; charset=utf-8",
                          "bad request: " + error.message() + "\n", 11);
        }
        const auto& request = parser_->get();
        keepAlive_ = request.keep_alive();
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        const int version = request.version();
        if (path != "/metrics" && path != "/")
            return Answer(http::status::not_found, "text/plain; charset=utf-8", "not found; try /metrics\n", version);
        if (request.method() != http::verb::get) {
            // A HEAD client would take the refusal's body for the next answer: end here.
            keepAlive_ = false;
            return Answer(http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET is served\n",
                          version);
        }
        if (path == "/")
            return Answer(http::status::ok, "text/html; charset=utf-8",
                          "<html><head><title>dvrcore exporter</title></head><body><h1>dvrcore exporter</h1>"
                          "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n",
                          version);
        if (server_.scraping.fetch_add(1) >= MaxScrapes) {
            server_.scraping.fetch_sub(1);
            return Answer(http::status::service_unavailable, "text/plain; charset=utf-8", "too many scrapes at once\n",
                          version);
        }
        // The cores are asked off the I/O thread, so other clients are served meanwhile.
        boost::asio::post(server_.scrapes, [self = shared_from_this(), version] {
            std::string body = self->server_.scraper.Scrape();
            self->server_.scraping.fetch_sub(1);
            boost::asio::post(self->stream_.get_executor(), [self, version, body = std::move(body)]() mutable {
                self->Answer(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", std::move(body), version);
            });
        });
    }

    void Answer(http::status status, const char* type, std::string body, int version) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        response->set(http::field::server, "dvrcore-exporter");
        response->set(http::field::content_type, type);
        response->set("X-Content-Type-Options", "nosniff");
        if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET");
        response->keep_alive(keepAlive_);
        response->body() = std::move(body);
        response->prepare_payload();
        response_ = response;
        stream_.expires_after(AnswerTime);
        http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code error, size_t) {
            self->response_.reset();
            if (error || !self->keepAlive_) return self->Close();
            self->Read();
        });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    Server& server_;
    std::shared_ptr<std::atomic<int>> connections_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{MaxRequestBytes + 1024};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
    bool keepAlive_ = false;
};

void Accept(Server& server) {
    server.acceptor.async_accept([&server](beast::error_code error, tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted || !server.acceptor.is_open()) return;
        if (!error) {
            if (*server.connections >= MaxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Session>(server, std::move(socket))->Read();
            }
        }
        Accept(server);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<FleetCore> cores;
    std::string listen = "127.0.0.1:" + std::to_string(DefaultPort);
    double timeout = 2.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-exporter");
        } else if (arg == "--dir" && i + 1 < argc) {
            FleetCore core;
            std::string why;
            if (!ParseFleetCore(argv[++i], &core, &why)) {
                Report(why);
                return 2;
            }
            cores.push_back(core);
        } else if (arg == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (arg == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            timeout = std::strtod(argv[++i], &end);
            if (*end || !(timeout > 0) || timeout > 3600) {
                Report("--timeout needs a number of seconds above 0");
                return 2;
            }
        } else {
            std::fprintf(stderr, "dvrcore-exporter: unknown argument %s\n%s", TerminalText(arg).c_str(), Usage);
            return 2;
        }
    }
    if (cores.empty()) {
        FleetCore core;
        std::string why;
        if (!ParseFleetCore(".", &core, &why)) {
            Report(why);
            return 2;
        }
        cores.push_back(core);
    }
    std::set<std::string> names;
    for (const FleetCore& core : cores) {
        if (!names.insert(core.name).second) {
            Report("two cores named " + core.name + ": name them with --dir NAME=DIR");
            return 2;
        }
    }
    tcp::endpoint endpoint;
    if (!ParseListen(listen, &endpoint)) {
        Report("--listen needs ADDRESS:PORT, such as 127.0.0.1:19471 or [::1]:19471, not " + listen);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (geteuid() == 0) Report("running as root; the cores' own user is enough");

    FleetScraper scraper(cores, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
    scraper.SetReport(Report);
    boost::asio::io_context io(1);
    Server server(io, scraper);
    beast::error_code error;
    server.acceptor.open(endpoint.protocol(), error);
    if (!error) server.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) server.acceptor.bind(endpoint, error);
    if (!error) server.acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        Report("cannot listen on " + listen + ": " + error.message());
        return 1;
    }
    const tcp::endpoint bound = server.acceptor.local_endpoint(error);
    const std::string shown =
        bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::printf("listening on %s:%u for %zu core%s\n", shown.c_str(), bound.port(), cores.size(),
                cores.size() == 1 ? "" : "s");
    std::fflush(stdout);

    boost::asio::signal_set stops(io, SIGINT, SIGTERM);
    stops.async_wait([&](const beast::error_code&, int) {
        beast::error_code ignored;
        server.acceptor.close(ignored);
        io.stop();
    });
    Accept(server);
    io.run();
    server.scrapes.join();
    return 0;
}
