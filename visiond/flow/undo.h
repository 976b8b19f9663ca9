// The undo steps of a node's bring-up: each step that succeeded pushes its undo; when a later
// step fails, the undos run, the last pushed first. A bring-up that returns early undoes itself;
// a finished one dismisses its undos. Used from one thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace node {

class UndoStack {
 public:
  UndoStack() = default;
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  ~UndoStack() { Run(); }

  void Push(std::function<void()> undo) { undos_.push_back(std::move(undo)); }

  void Run() {
    while (!undos_.empty()) {
      std::function<void()> undo = std::move(undos_.back());
      undos_.pop_back();
      undo();
    }
  }

  void Dismiss() { undos_.clear(); }

 private:
  std::vector<std::function<void()>> undos_;
};

}  // namespace node
