// Base, the record every node type holds first: a random version-4 UUID drawn when the node is
// built, the node type's label ("Ivps", "Venc", "KORVEL", ...) and its media-module id.
//
// Module ids (ax::AX_MOD_ID_E): 0 software node, 3 video output, 7 video encoder, 8 video
// decoder, 9 JPEG encoder, 10 JPEG decoder, 13 IVPS, 17 video input.
#pragma once

#include <string>
#include <utility>

#include "visiond/ax/ax/types.h"

namespace node {

// A random version-4 UUID in its 36-character text form. A failing random source ends the
// process (a node without an identity must not be built).
std::string NewUuid();

class Base {
 public:
  Base(std::string label, ax::AX_MOD_ID_E modId) : id_(NewUuid()), label_(std::move(label)), modId_(modId) {}

  const std::string& Id() const { return id_; }
  const std::string& Label() const { return label_; }
  ax::AX_MOD_ID_E GetModId() const { return modId_; }

 private:
  std::string id_;
  std::string label_;
  ax::AX_MOD_ID_E modId_;
};

// A node interface with Label and GetModId answered from a Base; node types build on the node
// core (core.h), which starts from it.
template <class Interface>
class WithBase : public Interface {
 public:
  const std::string& Id() const { return base_.Id(); }
  const std::string& Label() const override { return base_.Label(); }
  ax::AX_MOD_ID_E GetModId() const override { return base_.GetModId(); }

 protected:
  WithBase(std::string label, ax::AX_MOD_ID_E modId) : base_(std::move(label), modId) {}

  Base base_;
};

}  // namespace node
