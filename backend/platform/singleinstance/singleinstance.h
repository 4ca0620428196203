#pragma once
// One running instance per identity, and the channel a second launch uses to
// hand its command line to it. For a unique id, three objects live in one
// directory (ChannelDirectory):
//   <id>.instance  lock file; an open-file-description lock on it is held by the
//                  running instance's window shell for the life of the process
//   <id>.sock      Unix stream socket (0600) the running instance receives on
//   <id>.launch    lock file of the launch claim (see launchresolver)
//
//   auto setup = singleinstance::SetupSingleInstance(
//       dir, {.unique_id = id, .on_second_instance_launch = OnSecond}, args);
//   if (setup.outcome == singleinstance::SetupOutcome::kHandedOff) return 0;
//   // kReceiving: keep setup.receiver alive for the life of the process.
//
// Wire form, one request per connection: a 4-byte big-endian mark, a 4-byte
// big-endian length and that many bytes of payload. Mark 0 is the ping
// (no payload); mark 1542 is a hand-off whose payload is the JSON of a
// SecondInstanceData. The receiver answers every request it handled with one
// zero byte; a payload that is not such JSON and any other mark are dropped,
// still answered. A peer of another user is refused without an answer.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::singleinstance {

// Mark of a hand-off request.
inline constexpr std::uint32_t kHandOffMark = 1542;

// "single-instance window not found": nobody receives on the socket (missing,
// stale, or refused the connection).
extern const Error ErrReceiverNotFound;
// "handoff timed out; delivery unconfirmed": the receiver took the connection
// but did not acknowledge within the time-out; it may still deliver.
extern const Error ErrHandOffTimedOut;

// What a second launch hands over. On the wire: {"Args":[...],"WorkingDirectory":"..."};
// Args is always a list, empty when there are none.
struct SecondInstanceData {
  std::vector<std::string> args;  // The command-line arguments after the program path.
  std::string working_directory;  // Empty when it could not be read.
  bool operator==(const SecondInstanceData&) const = default;
};

std::string EncodeSecondInstanceData(const SecondInstanceData& data);
// Errors: the JSON parser's text, or "second-instance data: <what>" when a
// field has the wrong type. Unknown keys are ignored; missing ones stay empty.
Result<SecondInstanceData> DecodeSecondInstanceData(std::string_view json);

// Where the objects of one id live: $XDG_RUNTIME_DIR/zolt (created 0700, and
// refused unless it is a directory of the effective user; its mode is set back
// to 0700) when XDG_RUNTIME_DIR is set, else `agent_home` (which must exist).
// Returned canonical. Blocks on the file system; any thread.
Result<std::filesystem::path> ChannelDirectory(const std::filesystem::path& agent_home);

// The objects of one unique id in one (canonical) directory.
struct Channel {
  std::filesystem::path directory;
  std::string unique_id;

  std::filesystem::path InstanceLockPath() const;  // <dir>/<id>.instance
  std::filesystem::path LaunchLockPath() const;    // <dir>/<id>.launch
  std::filesystem::path SocketPath() const;        // <dir>/<id>.sock
};

// Whether some open file description (another process, or another part of this
// one) holds the instance lock. Takes no lock itself, so it never disturbs the
// holder's own attempt. Any failure (missing file, ...) answers false.
// Any thread.
bool LockHeld(const Channel& channel);

// Whether a receiver accepts a connection and answers a ping within `timeout`.
// Blocks up to `timeout`; any thread.
bool Answers(const Channel& channel, std::chrono::milliseconds timeout);

// Hands `data` to the receiver and waits for its acknowledgement, at most
// `timeout` in all. Errors: ErrReceiverNotFound (no socket, connection
// refused); ErrHandOffTimedOut (connected, no answer in time); "single-instance
// receiver belongs to another user"; the system's error otherwise. Blocks;
// any thread.
Result<void> SendHandOff(const Channel& channel, const SecondInstanceData& data,
                         std::chrono::milliseconds timeout);

// The window shell's option that asks for one instance per id.
struct SingleInstanceLock {
  std::string unique_id;
  // Called with each record handed over, one at a time, on the receiver's
  // processor task (never the UI thread). A slow callback delays later
  // hand-offs: one more record waits in the queue's slot, and further senders
  // wait for their acknowledgement.
  std::function<void(SecondInstanceData)> on_second_instance_launch;
};

// Bounds of SetupSingleInstance and the receiver; tests shorten them.
struct Options {
  // Bound on a second instance's hand-off; when it passes, the launch counts
  // as handed off (the receiver may still deliver it).
  std::chrono::milliseconds hand_off_timeout{5000};
  // Bound on reading one request from a connection, so a silent peer cannot
  // stall the receiver.
  std::chrono::milliseconds read_timeout{5000};
  // Largest payload taken; a larger one is dropped with a log line.
  std::size_t max_payload = 4 << 20;
};

// The running instance's side: holds the instance lock and the listening
// socket, and runs two background tasks: "single-instance-receiver" (accepts
// and reads requests, one connection at a time) and
// "single-instance-processor" (calls the callback). Destruction stops both
// tasks and waits for them, removes the socket, then releases the lock.
// Thread-safety: construct and destroy on one thread; nothing else to call.
class Receiver {
 public:
  Receiver(Receiver&&) = delete;
  ~Receiver();

  struct State;
  explicit Receiver(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;  // Shared with the two tasks.
};

enum class SetupOutcome {
  kReceiving,  // This process holds the lock and receives (receiver is set).
  kHandedOff,  // Another instance took this launch: end the process with 0.
  kNoChannel,  // Neither: go on as a normal instance without a channel.
};

struct SetupResult {
  SetupOutcome outcome = SetupOutcome::kNoChannel;
  std::unique_ptr<Receiver> receiver;  // Set for kReceiving only.
};

// Runs once per process at the start of the window shell, before the main
// window exists. When the instance lock is free, takes it, removes a stale
// socket, listens, starts the receiver and returns kReceiving. When another
// holder has it, hands `args` (the arguments after the program path) and the
// working directory to that instance and returns kHandedOff; a receiver that
// cannot be reached, a working directory that cannot be read ("Failed to get
// working directory: <err>" on the plain log) or any other failure returns
// kNoChannel and logs why. Blocks up to options.hand_off_timeout;
// call on the shell's thread.
SetupResult SetupSingleInstance(const std::filesystem::path& directory, const SingleInstanceLock& lock,
                          const std::vector<std::string>& args, const Options& options = {});

}  // namespace zolt::singleinstance
