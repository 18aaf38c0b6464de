/*
 * Parses the backend's arguments, builds the application, binds the HTTP server and runs it until
 * a signal stops it. The port is bound before the start-up hooks run, so an occupied address ends
 * the process without them. The signal handler asks the server to shut down; once run() returns,
 * the shut-down hooks follow. The server is built from parts of the application and lives in an
 * inner block, so it is gone before the application is released.
 */
#include "speech_server/server_cli.h"

#include "speech_server/app.h"
#include "speech_server/clamp.h"
#include "speech_server/command_line.h"
#include "speech_server/http/descriptor_limit.h"
#include "speech_server/http/server.h"
#include "speech_server/http/spool.h"

#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>

namespace orvane::speech_server {

// Gives the parsed values or the message to print. Element 0 is skipped, so {"basion",
// "hubrin:app", "--port=8080"} sets the application and then port 8080; of a repeated option the
// last value wins.
std::variant<ServerCommandLine, std::string> parse_server_command_line(const std::vector<std::string>& args) {
    ServerCommandLine cl;
    std::optional<std::string> app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) {
            if (app) return "Unexpected extra argument '" + a + "'";
            app = a;
            continue;
        }
        std::string name = a;
        std::optional<std::string> value;
        // The split is at the first '=', so a value may hold more of them, and "--host=" gives an
        // empty value rather than a missing one.
        if (const auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        if (name != "--host" && name != "--port" && name != "--app-dir") return "No such option: " + name;
        if (!value) {
            if (i + 1 >= args.size()) return "Option '" + name + "' requires an argument";
            // The next argument is taken whatever it looks like: "--host --port" makes "--port"
            // the host.
            value = args[++i];
        }
        if (name == "--host") {
            cl.host = *value;
        } else if (name == "--app-dir") {
            cl.app_dir = *value;
        } else {
            const ParsedInt p = parse_int_text(*value);
            // The range is checked before the narrowing below, where 65536 would turn into 0.
            if (p.status != IntParse::ok || p.value < 0 || p.value > 65535) {
                return "Invalid value for '--port': '" + *value + "' is not a valid port";
            }
            cl.port = static_cast<std::uint16_t>(p.value);
        }
    }
    if (!app) return "Missing argument 'APP'";
    if (*app != "hubrin:app") return "Unknown application '" + *app + "' (expected hubrin:app)";
    return cl;
}

int run_server_command_line(const std::vector<std::string>& args) {
    const auto parsed = parse_server_command_line(args);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "Error: " << *error << "\n" << kServerUsage;
        return 2;
    }
    const auto& cl = std::get<ServerCommandLine>(parsed);

    std::unique_ptr<SpeechServerApp> app;
    try {
        AppOptions options;
        options.app_dir = cl.app_dir;
        // The start-up thread runs only after on_startup(), when `app` is set.
        options.preload_engine = [&app] { app->engine().preload_engine(); };
        app = build_app(process_environment(), std::move(options));
    } catch (const std::exception& e) {
        logger()->error("Error loading the application: {}", e.what());
        return 1;
    }

    // Each connection costs a descriptor; the connection cap assumes more
    // than the usual soft limit of 1024.
    const std::uint64_t descriptors = raise_descriptor_limit();
    const HttpServerOptions& http = app->config().HTTP;
    // The sum is done in 64 bits so that large configured limits do not wrap in a narrower type.
    if (const std::uint64_t wanted = std::uint64_t{http.max_connections} + http.reserved_health_connections + 64;
        descriptors < wanted) {
        logger()->warn("Only {} file descriptors are allowed, fewer than the {} that HTTP_MAX_CONNECTIONS needs",
                          descriptors, wanted);
    }

    if (http.spool_dir.empty()) {
        std::error_code ec;
        // The error_code overload lets an unusable temporary path skip the clean-up instead of
        // stopping the start.
        if (const auto temp = std::filesystem::temp_directory_path(ec); !ec) remove_stale_spool_folders(temp);
    }

    try {
        HttpServer server(app->router(), app->cors(), app->access_log(), http);
        boost::asio::ip::tcp::endpoint bound;
        try {
            bound = server.bind(cl.host, cl.port);
        } catch (const boost::system::system_error& e) {
            logger()->error("Cannot listen on {}:{}: {}", cl.host, cl.port, e.code().message());
            return 1;
        }
        // Registered before the start-up hooks, so a signal during start-up is held until the I/O
        // context runs its handlers.
        boost::asio::signal_set signals(server.io_context(), SIGINT, SIGTERM);
        signals.async_wait([&server, &signals](const boost::system::error_code& ec, int) {
            // An error means the wait was cancelled, as when the set is destroyed, and no signal
            // came.
            if (ec) return;
            logger()->info("Shutting down");
            // Giving the signals back to their default action makes a second
            // one end the process at once, whatever the shutdown waits for.
            boost::system::error_code ignored;
            signals.clear(ignored);
            server.shutdown();
        });

        logger()->info("Started server process [{}]", ::getpid());
        app->on_startup();
        logger()->info("Application startup complete.");
        // The port comes from bind(), not from the command line, which matters for --port 0, where
        // the system picks one.
        logger()->info("Serving on http://{}:{} (Press CTRL+C to quit)", cl.host, bound.port());
        server.run();
        app->on_shutdown();
        logger()->info("Application shutdown complete.");
    } catch (const std::exception& e) {
        logger()->error("Server stopped by an error: {}", e.what());
        return 1;
    }
    app.reset();
    logger()->info("Finished server process [{}]", ::getpid());
    return 0;
}

}  // namespace orvane::speech_server
