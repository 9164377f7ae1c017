#pragma once
// The machine-wide lock of an example program's fixed port. Tests that serve or reach a
// program on its fixed port hold it for their whole run, so that test runs of other build
// trees on this machine keep off the port meanwhile; within one test run, the CTest
// resource lock "example_port_<port>" keeps the tests of one port apart.
//
// A test that needs several ports takes them in descending order (the A2A server's port
// before the MCP server's 8000), so that two runs never wait on each other in a circle.

#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace example_programs_test {

/// Holds the lock of one port for the life of the object.
class PortLock {
public:
    explicit PortLock(int port) {
        const std::string path = "/tmp/velk_example_port_" + std::to_string(port) + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~PortLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace example_programs_test
