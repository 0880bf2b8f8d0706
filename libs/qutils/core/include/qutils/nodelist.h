// Singly linked list of nodes kept in a block sequence; nodes are linked at the head, so a walk
// gives the newest first. The node type carries a `next` pointer to its own type.
#pragma once

#include "qutils/sequence.h"

namespace QUtils {

template <class Node>
class NodeList {
 public:
  NodeList() : storage(1000) {}
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  Node* newNode() {
    Node* node = storage.newElement();
    node->next = head;
    head = node;
    ++count;
    return node;
  }

  void rewind() { walk = head; }

  Node* next() {
    Node* node = walk;
    if (node) walk = node->next;
    return node;
  }

  Sequence<Node> storage;
  Node* head = nullptr;
  Node* walk = nullptr;
  int count = 0;
};

}  // namespace QUtils
