// The web server of tarsel panel: the loopback interface only, an access token on every
// request, Host and Origin checked against DNS rebinding, the page's own files, the
// commands and the event stream of each page.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "panel/panel_session.h"

namespace tarsel::tool::panel {

// One file of the page, built into the program.
struct Asset {
    const char* path;  // as requested, e.g. "/panel.js"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};
// The page's files (panel_assets.cpp, made at build time); the last entry's path is null.
extern const Asset kAssets[];

// 128 random bits as 32 hexadecimal digits.
std::string NewToken();

class Server {
public:
    Server(Session& session, std::string token);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port (0 for a free one) and starts serving on a thread of its own.
    // Throws std::runtime_error that says why it cannot.
    void Start(unsigned short port);
    unsigned short port() const { return port_; }
    std::string Address() const;  // the page's URL, token included
    // Set once a page has asked the panel to quit.
    bool QuitRequested() const { return quit_; }
    // Closes the listening socket and every connection, and waits for their threads.
    void Stop();

private:
    struct Impl;
    Session& session_;
    std::string token_;
    unsigned short port_ = 0;
    std::atomic<bool> quit_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsel::tool::panel
