// SPDX-License-Identifier: MIT
#include "engine/message_box.h"

#include <cstdio>
#include <mutex>

namespace zelquist {

namespace {
std::mutex handler_mutex;
MessageBoxHandler& Handler() {
  static MessageBoxHandler handler;
  return handler;
}
}  // namespace

void InstallMessageBox(MessageBoxHandler handler) {
  std::lock_guard lock(handler_mutex);
  Handler() = std::move(handler);
}

void ShowMessageBox(MessageId id) {
  // The handler is copied under the lock and called outside it, so a box that blocks until closed
  // never holds the mutex against InstallMessageBox.
  MessageBoxHandler handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = Handler();
  }
  const char* text = MessageTextOf(id);
  // An empty handler, as before any install, sends the text to standard error instead.
  if (handler)
    handler(text);
  else
    std::fprintf(stderr, "%s\n", text);
}

}  // namespace zelquist
