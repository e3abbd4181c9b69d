#pragma once
// devkit as a program, and what running processes do, read from /proc: the
// checks that devkit leaves no program of its own running and opens nothing
// to the network.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace e2e {

// The processes with an argument that contains `text`.
std::vector<int> processes_naming(const std::string& text);

// The processes whose working folder's path begins with `prefix`: a runner
// that devkit starts from its job's folder by a path from there.
std::vector<int> processes_working_in(const std::string& prefix);

// Whether a process other than this one holds `file` open (of the processes
// whose descriptors this user may see): under wine, the wine server does for
// the programs it serves.
bool opened_by_another_process(const std::filesystem::path& file);

// The inodes of the TCP sockets (IPv4 and IPv6) that listen now.
std::set<std::uint64_t> listening_tcp_sockets();

// The inodes of the sockets that this process's children hold open.
std::set<std::uint64_t> sockets_of_children();

// Starts the host build's devkit with these arguments, its temporary folders
// in `temporary` and its standard error in `error_file`; its process id.
int start_devkit(const std::vector<std::string>& arguments, const std::filesystem::path& temporary,
                 const std::filesystem::path& error_file);

// The exit code (128 + the signal for a signal) of a program that
// start_devkit started, once it has ended; -1 when it has not ended within
// `limit` and was killed.
int exit_code_within(int pid, std::chrono::seconds limit);

}  // namespace e2e
