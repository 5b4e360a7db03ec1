// Hands the foundation's main queue to the Qt event loop: closures posted to
// mainQueue() run on the GUI thread, in order, as queued events of one
// QObject living there. Call once, on the GUI thread, after the
// QApplication exists.
#pragma once

namespace korimo {

void installMainQueueOnQt();

}  // namespace korimo
