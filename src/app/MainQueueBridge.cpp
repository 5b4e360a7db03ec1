#include "app/MainQueueBridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "foundation/MainQueue.h"

namespace korimo {

void installMainQueueOnQt() {
  // Lives as long as the process: closures may still be posted at exit.
  static QObject* target = [] {
    auto* object = new QObject;
    object->moveToThread(QCoreApplication::instance()->thread());
    return object;
  }();
  setMainQueueExecutor(
      [](Task task) {
        QMetaObject::invokeMethod(target, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
      },
      [] { return QThread::currentThread() == target->thread(); });
}

}  // namespace korimo
