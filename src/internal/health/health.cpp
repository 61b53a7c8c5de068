/*
 * Stores and loads each switch in its own atomic, so setting one leaves the other unchanged.
 */
#include "internal/health/health.h"

namespace kopa::health {

void Health::SetLivez(bool on) { livez_.store(on); }
bool Health::IsLivez() const { return livez_.load(); }
void Health::SetReadyz(bool on) { readyz_.store(on); }
bool Health::IsReadyz() const { return readyz_.load(); }

}  // namespace kopa::health
