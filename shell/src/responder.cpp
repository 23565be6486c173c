// shell::Responder: answers one command call at most once, from any thread.

#include <mutex>

#include "shell/shell.hpp"

namespace shell {

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  Fn fn;
  TextFn text_fn;
  // A call that nobody answered would leave the page waiting for ever.
  ~State() {
    if (!answered && fn) fn(false, "the command ended without an answer");
  }
};

Responder::Responder(Fn fn, TextFn text_fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  state_->text_fn = std::move(text_fn);
}

void Responder::resolve(const json& value) const {
  // A value that cannot be written as JSON (invalid UTF-8 in a string) becomes a rejection.
  std::string text;
  try {
    text = value.dump();
  } catch (const json::exception& e) {
    reject(e.what());
    return;
  }
  resolve_json_text(std::move(text));
}

void Responder::resolve_json_text(std::string json_text) const { answer(true, std::move(json_text)); }

void Responder::reject(std::string text) const { answer(false, std::move(text)); }

std::string json_object_with_text(const json& members, std::string_view key, std::string text) {
  std::string out = members.dump();
  out.pop_back();  // the closing brace
  if (out.size() > 1) out += ',';
  out += json(key).dump();
  out += ':';
  out += json(std::move(text)).dump();
  out += '}';
  return out;
}

void Responder::resolve_with_text(json members, std::string key, std::string text) const {
  if (!state_) return;
  TextFn text_fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    if (state_->text_fn) {
      state_->answered = true;
      text_fn = std::move(state_->text_fn);
      state_->fn = nullptr;
    }
  }
  if (text_fn) {
    text_fn(std::move(members), std::move(key), std::move(text));
    return;
  }
  // No taker for the parts: the object as JSON text, the text member last.
  std::string out;
  try {
    out = json_object_with_text(members, key, std::move(text));
  } catch (const json::exception& e) {
    reject(e.what());
    return;
  }
  resolve_json_text(std::move(out));
}

// Takes the callback out under the lock, so that exactly one answer wins, and calls it outside.
void Responder::answer(bool ok, std::string payload) const {
  if (!state_) return;
  Fn fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    fn = std::move(state_->fn);
  }
  if (fn) fn(ok, std::move(payload));
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

}  // namespace shell
