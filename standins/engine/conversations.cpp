#include "standins/engine/conversations.h"

#include <algorithm>
#include <utility>

namespace zolt::standin::engine {
namespace {

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string CannedReply(std::string_view text) {
  std::string reply(kCannedReplyPrefix);
  reply += CutUtf8(text, kCannedReplyQuoteLimit);
  return reply;
}

ConversationStore::Created ConversationStore::Create(std::string_view creation_request_id,
                                                     std::string_view surface) {
  if (!creation_request_id.empty()) {
    const auto same = std::find_if(conversations_.begin(), conversations_.end(), [&](const Conversation& c) {
      return c.creation_request_id == creation_request_id;
    });
    if (same != conversations_.end()) return {.conversation = &*same, .created = false};
  }
  Conversation& made = conversations_.emplace_back();
  made.id = "standin-s" + std::to_string(conversations_.size());
  made.creation_request_id = creation_request_id;
  made.surface = surface;
  ++revision_;
  return {.conversation = &made, .created = true};
}

Conversation* ConversationStore::Find(std::string_view id) {
  const auto found = std::find_if(conversations_.begin(), conversations_.end(),
                                  [&](const Conversation& c) { return !c.erased && c.id == id; });
  return found == conversations_.end() ? nullptr : &*found;
}

Conversation& ConversationStore::Duplicate(const Conversation& source) {
  Conversation& copy = *Create("", source.surface).conversation;
  copy.name = source.name;
  copy.events = source.events;
  return copy;
}

void ConversationStore::Trash(Conversation& conversation) {
  conversation.trash_id = "standin-t" + std::to_string(++trashed_);
  ++revision_;
}

Conversation* ConversationStore::FindTrashed(std::string_view trash_id) {
  const auto found = std::find_if(conversations_.begin(), conversations_.end(), [&](const Conversation& c) {
    return !c.erased && !c.trash_id.empty() && c.trash_id == trash_id;
  });
  return found == conversations_.end() ? nullptr : &*found;
}

void ConversationStore::Restore(Conversation& conversation) {
  conversation.trash_id.clear();
  ++revision_;
}

void ConversationStore::Erase(Conversation& conversation) {
  conversation.erased = true;
  ++revision_;
}

std::int64_t ConversationStore::EmptyTrash() {
  std::int64_t erased = 0;
  for (Conversation& c : conversations_) {
    if (c.erased || c.trash_id.empty()) continue;
    c.erased = true;
    ++erased;
  }
  if (erased > 0) ++revision_;
  return erased;
}

ConversationStore::Imported ConversationStore::Import(std::string_view candidate_id, std::string_view title) {
  for (const Publication& p : publications_) {
    if (p.candidate_id == candidate_id) return {.publication = &p, .created = false};
  }
  Conversation& made = *Create("", "chat").conversation;
  made.name = CutUtf8(title, kConversationNameLimit);
  const Publication& kept =
      publications_.emplace_back(Publication{.id = "standin-pub" + std::to_string(publications_.size() + 1),
                                             .candidate_id = std::string(candidate_id),
                                             .session_id = made.id});
  return {.publication = &kept, .created = true};
}

const Publication* ConversationStore::FindPublication(std::string_view id) const {
  for (const Publication& p : publications_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

void ConversationStore::AppendTurn(Conversation& conversation, std::string_view text) {
  if (conversation.name.empty()) conversation.name = CutUtf8(text, kConversationNameLimit);
  const std::int64_t seq = static_cast<std::int64_t>(conversation.events.size());
  conversation.events.push_back({.seq = seq + 1, .type = "user_message", .text = std::string(text)});
  conversation.events.push_back(
      {.seq = seq + 2, .type = "assistant_message", .text = CannedReply(text), .canned = true});
  conversation.unread = true;
  ++revision_;
}

const CommandReceipt& ConversationStore::RecordCommand(Conversation& conversation, CommandReceipt receipt) {
  std::string key = receipt.command_id;
  return conversation.receipts.insert_or_assign(std::move(key), std::move(receipt)).first->second;
}

}  // namespace zolt::standin::engine
