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
#include <optional>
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
  bool pinned = false;
  bool archived = false;
  std::optional<std::string> icon{};
  bool unread = false;     // Set by a turn, cleared when the page marks it read.
  std::string trash_id{};  // Not empty while the conversation is in the trash.
  bool erased = false;     // Deleted from the trash: no route sees it any more.
};

// A plan document of one working directory.
struct Plan {
  std::string id{};
  std::string title{};  // The text of the content's first "# " line.
  std::string content{};
  std::int64_t revision = 0;  // 1 for the first write, one more for each after it.
};

// One import carried out: the candidate it took in and the conversation it made.
struct Publication {
  std::string id{};  // "standin-pub<N>".
  std::string candidate_id{};
  std::string session_id{};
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
  // Null when no conversation has that id (an erased one has none).
  Conversation* Find(std::string_view id);
  // A new conversation holding a copy of `source`'s events and name.
  Conversation& Duplicate(const Conversation& source);
  // Moves the conversation into the trash under a new trash id.
  void Trash(Conversation& conversation);
  // The conversation in the trash under `trash_id`; null when none.
  Conversation* FindTrashed(std::string_view trash_id);
  // Takes it out of the trash (Restore) or erases it for good (Erase).
  void Restore(Conversation& conversation);
  void Erase(Conversation& conversation);
  // Erases every conversation in the trash; how many there were.
  std::int64_t EmptyTrash();
  // Calls after a change that the session list shows.
  void Changed() { ++revision_; }
  // Appends the user's text and the canned reply to it.
  void AppendTurn(Conversation& conversation, std::string_view text);
  // Keeps the receipt of a command under its command id, so that the same
  // command sent again is answered from it (Conversation::receipts) and not
  // carried out twice. Returns the kept receipt.
  const CommandReceipt& RecordCommand(Conversation& conversation, CommandReceipt receipt);

  // In creation order, the erased ones included.
  const std::deque<Conversation>& conversations() const { return conversations_; }

  // The page's orders, kept as last put.
  std::vector<std::string> pinned_order{};
  std::vector<std::string> workspace_pinned_order{};

  // Plans of working directory `cwd` ("" is a directory too), by id.
  std::map<std::string, Plan>& Plans(const std::string& cwd) { return plans_[cwd]; }

  // Imports: the candidate's publication, made with a conversation titled
  // `title` on its first import (created true) and found again after that.
  // The pointer holds until the next import.
  struct Imported {
    const Publication* publication = nullptr;
    bool created = false;
  };
  Imported Import(std::string_view candidate_id, std::string_view title);
  // Null when no import has that publication id.
  const Publication* FindPublication(std::string_view id) const;
  // Rises with every change, so that a list answer can carry a validator
  // that changes whenever the list does.
  std::uint64_t revision() const { return revision_; }

 private:
  std::deque<Conversation> conversations_;  // A deque, never erased from: the pointers handed out stay valid.
  std::uint64_t revision_ = 0;
  std::uint64_t trashed_ = 0;  // Trash ids handed out.
  std::map<std::string, std::map<std::string, Plan>> plans_;  // By cwd, then id.
  std::vector<Publication> publications_;
};

}  // namespace zolt::standin::engine
