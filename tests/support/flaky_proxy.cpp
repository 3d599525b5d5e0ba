/*
 * Accepts TCP connections on one background thread, closes the first few at once and gives each
 * later one its own thread, which connects to the target port and copies bytes both ways. The
 * constructor has the listener and the wake pipe ready before it starts that thread. The
 * destructor writes one byte to the pipe. Nobody reads that byte, so the pipe stays readable and
 * the same byte ends both the accept loop and the forwarding loops polling it.
 */
#include "support/flaky_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kelstats::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// Copies whatever either side sends to the other until one of them closes or `wake` is written.
void forward(int client, int server, int wake) {
    char buffer[65536];
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 3, -1) > 0 || errno == EINTR) {
        if (fds[2].revents != 0) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            // Hang-ups and errors also set revents, without being asked for; the read below then
            // returns 0 or -1 and ends the pair.
            if (fds[side].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            // A write may take only part of the buffer, so the rest is sent before the next read
            // overwrites it.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w =
                    ::write(fds[1 - side].fd, buffer + sent, static_cast<std::size_t>(n - sent));
                if (w <= 0) {
                    return;
                }
                sent += w;
            }
        }
    }
}

}  // namespace

FlakyProxy::FlakyProxy(int target_port, int closed, const char* listen)
    : target_port_(target_port), closed_(closed) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::inet_pton(AF_INET, listen, &addr.sin_addr);
    // Port 0 in the bind lets the kernel pick a free port, which getsockname writes back into
    // addr.
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("cannot set up the proxy: errno " + std::to_string(error));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FlakyProxy::~FlakyProxy() {
    const char stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    // serve() joins its pair threads before it returns, so no thread still uses the descriptors
    // closed below.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FlakyProxy::serve() {
    std::vector<std::thread> pairs;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 || errno == EINTR) {
        if (fds[1].revents != 0) {
            break;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // fetch_add returns the count before this connection: with closed_ = 2, the first two see
        // 0 and 1 and are closed, the third sees 2 and passes.
        if (accepted_.fetch_add(1) < closed_) {
            ::close(client);
            continue;
        }
        pairs.emplace_back([this, client] {
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in target = loopback(target_port_);
            if (server >= 0 &&
                ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
                forward(client, server, wake_[0]);
            }
            if (server >= 0) {
                ::close(server);
            }
            ::close(client);
        });
    }
    // Destroying a std::thread that is still joinable would terminate the program.
    for (std::thread& pair : pairs) {
        pair.join();
    }
}

}  // namespace kelstats::test
