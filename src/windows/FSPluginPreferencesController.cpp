/*
 * Builds a settings pane's widgets on demand and decides when its mount button can be pressed. Two
 * things disable the button: holds counted per pane, and a process-wide table of running work
 * keyed by the options' text, which outlives the pane that started the work. The factory at the
 * end fills in options and callback before handing the pane out, so both are in place when view()
 * first builds the widgets.
 */
#include "windows/FSPluginPreferencesController.h"

#include <map>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "backend/KorimoConnection.h"
#include "engine/ConnectionClass.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Localizer.h"
#include "foundation/MainQueue.h"
#include "windows/KorimoPreferences.h"

namespace korimo {
namespace {

// Longest accepted name plus one, in UTF-8 bytes.
constexpr std::size_t connectionNameByteLimit = 128;

QLabel* plainLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Without this, Qt guesses the format, and text that looks like HTML would be rendered as
  // markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

FSPluginPreferencesController::FSPluginPreferencesController(QWidget* parent) : QWidget(parent) {}

FSPluginPreferencesController::~FSPluginPreferencesController() = default;

QWidget* FSPluginPreferencesController::view() {
  // Building waits until here because a virtual call from the constructor would reach only the
  // base buildView(), not a subclass's.
  if (!viewIsLoaded_) {
    buildView();
    viewIsLoaded_ = true;
  }
  return this;
}

void FSPluginPreferencesController::buildView() {
  auto* layout = new QVBoxLayout(this);

  auto* header = new QHBoxLayout;
  icon = plainLabel(this, "icon");
  icon->setFixedSize(48, 48);
  icon->setScaledContents(true);
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  pluginName = plainLabel(this, "pluginName");
  captionLabel = plainLabel(this, "captionLabel");
  captionLabel->setWordWrap(true);
  caption = plainLabel(this, "caption");
  caption->setWordWrap(true);
  titles->addWidget(pluginName);
  titles->addWidget(captionLabel);
  titles->addWidget(caption);
  header->addLayout(titles, 1);
  layout->addLayout(header);

  // Stays empty here; its place between header and button row puts subclass fields above the mount
  // button.
  body_ = new QVBoxLayout;
  layout->addLayout(body_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  mount = new QPushButton(this);
  mount->setObjectName(QStringLiteral("mount"));
  mount->setAutoDefault(false);
  mount->setText(QString::fromStdString(Localizer::localizedStringForKey("Mount")));
  buttons->addWidget(mount);
  layout->addLayout(buttons);
  layout->addStretch(1);

  connect(mount, &QPushButton::clicked, this, [this] { mountAction(); });
}

const ConnectionClass& FSPluginPreferencesController::connectionClass() const { return baseConnectionClass(); }

void FSPluginPreferencesController::updateMountButton() {
  // The button is null until view() has built it.
  if (!mount) return;
  const bool mounted = options && connectionClass().isMounted(*options);
  mount->setText(QString::fromStdString(Localizer::localizedStringForKey(mounted ? "Unmount" : "Mount")));
  // Work started from an earlier pane of the same connection holds the
  // button too.
  mount->setEnabled(mountHolds_ == 0 && !(options && isWorking(*options)));
}

namespace {
// Keys (the options' text) of running mounts and unmounts, with counts.
// GUI thread only.
std::map<std::string, int>& workingOptions() {
  // Allocated once and not destroyed, so it stays usable while other statics are torn down at
  // exit.
  static auto* running = new std::map<std::string, int>();
  return *running;
}
}  // namespace

bool FSPluginPreferencesController::isWorking(const nlohmann::json& options) {
  // Presence alone means running, whatever the count. JSON objects dump with sorted keys, so equal
  // options give the same text regardless of insertion order.
  return workingOptions().count(options.dump()) > 0;
}

void FSPluginPreferencesController::beginWork(const nlohmann::json& options) { ++workingOptions()[options.dump()]; }

void FSPluginPreferencesController::endWork(const nlohmann::json& options) {
  // The options must be the same as at beginWork; an edited copy gives another key and leaves the
  // first entry standing.
  auto it = workingOptions().find(options.dump());
  if (it == workingOptions().end()) return;
  // With two begins, the first end leaves 1 and the entry stays; the second reaches 0 and erases
  // it.
  if (--it->second <= 0) workingOptions().erase(it);
}

SettingsValidation FSPluginPreferencesController::validateSettings() { return {}; }

void FSPluginPreferencesController::mountAction() {
  holdMountButton();
  QPointer<FSPluginPreferencesController> self(this);
  mainQueue()->asyncAfter(mountButtonHoldTime, [self] {
    if (self) self->releaseMountButton();
  });
}

bool FSPluginPreferencesController::isValidConnectionName(const std::string& name) {
  // Counts bytes, not characters: 127 ASCII letters pass, while 64 two-byte letters make 128 and
  // are refused.
  if (name.size() >= connectionNameByteLimit) return false;
  // Also refuses text that is not valid UTF-8.
  return !containsIllegalFileNameCharacters(name);
}

void FSPluginPreferencesController::holdMountButton() {
  ++mountHolds_;
  if (mount) mount->setEnabled(false);
}

void FSPluginPreferencesController::releaseMountButton() {
  if (mountHolds_ > 0) --mountHolds_;
  // Work on the same options must have ended before the last release, or the button stays disabled
  // until updateMountButton runs.
  if (mountHolds_ == 0 && mount) mount->setEnabled(!(options && isWorking(*options)));
}

std::unique_ptr<FSPluginPreferencesController> preferencesController(
    const std::string& className, const std::optional<nlohmann::json>& options,
    FSPluginPreferencesController::CompleteHandler completeHandler) {
  if (className != korimoClassName) return nullptr;
  auto pane = std::make_unique<KorimoPreferences>();
  pane->options = options;
  pane->completeHandler = std::move(completeHandler);
  return pane;
}

}  // namespace korimo
