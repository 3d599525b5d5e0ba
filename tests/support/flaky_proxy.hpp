// A TCP proxy on a loopback port in front of a test server that closes the first connections it
// takes before a word is said, as a load balancer does whose server has just died and whose
// health check has not noticed yet, and passes the later ones through.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace kelstats::test {

class FlakyProxy {
  public:
    // Listens on a free port of the loopback address `listen` (127.0.0.1 unless given); the
    // first `closed` connections are closed at once, the others forwarded to
    // 127.0.0.1:`target_port`. Throws std::runtime_error when it cannot.
    FlakyProxy(int target_port, int closed, const char* listen = "127.0.0.1");
    FlakyProxy(const FlakyProxy&) = delete;
    FlakyProxy& operator=(const FlakyProxy&) = delete;
    ~FlakyProxy();

    int port() const { return port_; }
    // Connections taken so far, the closed ones included.
    int accepted() const { return accepted_.load(); }

  private:
    void serve();

    int target_port_;
    int closed_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};  // written to end serve()
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace kelstats::test
