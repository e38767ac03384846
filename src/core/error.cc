/*
 * Builds wrapped errors whose text embeds the cause's text while the cause stays reachable, and
 * finds a kind anywhere along that chain of causes.
 */
#include "core/error.h"

namespace qb {

Error Error::Wrap(std::string_view before, Error cause, std::string_view after) {
  std::string text;
  text.reserve(before.size() + cause.message().size() + after.size());
  text.append(before).append(cause.message()).append(after);
  Error outer(std::move(text), ErrorKind::kGeneric);
  // The outer error is always kGeneric; the cause's kind stays reachable only through the chain.
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

Error Error::WithContext(std::string_view context, Error cause) {
  std::string before(context);
  before.append(": ");
  return Wrap(before, std::move(cause));
}

bool Error::Is(ErrorKind kind) const {
  // Walks from this error through each cause until the chain ends at a null cause.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace qb
