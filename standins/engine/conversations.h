#pragma once
// The stand-in's one conversation store: every session route reads and
// changes this, so that a conversation created through one route is seen
// through all the others. It runs no model: a turn's reply is a canned text
// that says so and quotes the user's text.
//
// Thread-safety: none; the gateway touches it only on its one I/O thread.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::standin::engine {

inline constexpr std::string_view kCannedReplyPrefix = "[zolt-cli stand-in] canned reply to: ";
// The most of the user's text a canned reply quotes.
inline constexpr std::size_t kCannedReplyQuoteLimit = 200;
// The most of the first text a conversation takes as its name.
inline constexpr std::size_t kConversationNameLimit = 60;

// kCannedReplyPrefix and `text` cut to kCannedReplyQuoteLimit bytes, never
// inside a UTF-8 sequence.
std::string CannedReply(std::string_view text);

struct ConversationEvent {
  std::int64_t seq = 0;  // From 1, one more for each event of the conversation.
  std::string type{};    // "user_message" or "assistant_message".
  std::string text{};
  bool canned = false;   // Set on the stand-in's own replies.
};

struct CommandReceipt {
  std::string command_id{};
  std::string request_id{};
  std::string state{};  // "succeeded" for a turn, "accepted" for any other frame.
};

struct Conversation {
  std::string id{};  // "standin-s<N>", N counting from 1 in creation order.
  std::string creation_request_id{};
  std::string surface{};
  std::string name{};  // The first user text, cut to kConversationNameLimit bytes.
  std::vector<ConversationEvent> events{};
  std::map<std::string, CommandReceipt, std::less<>> receipts{};  // By command id.
};

class ConversationStore {
 public:
  struct Created {
    Conversation* conversation = nullptr;
    bool created = false;  // False when the creation request id was seen before.
  };
  // A new conversation, or the one an earlier creation with the same
  // non-empty `creation_request_id` made.
  Created Create(std::string_view creation_request_id, std::string_view surface);
  // Null when no conversation has that id.
  Conversation* Find(std::string_view id);
  // Appends the user's text and the canned reply to it.
  void AppendTurn(Conversation& conversation, std::string_view text);
  // Keeps the receipt of a command under its command id, so that the same
  // command sent again is answered from it (Conversation::receipts) and not
  // carried out twice. Returns the kept receipt.
  const CommandReceipt& RecordCommand(Conversation& conversation, CommandReceipt receipt);

  // In creation order.
  const std::deque<Conversation>& conversations() const { return conversations_; }
  // Rises with every change, so that a list answer can carry a validator
  // that changes whenever the list does.
  std::uint64_t revision() const { return revision_; }

 private:
  std::deque<Conversation> conversations_;  // A deque: the pointers handed out stay valid.
  std::uint64_t revision_ = 0;
};

}  // namespace zolt::standin::engine
