#include "Updater.h"

namespace {

// A null text is taken as empty rather than crashing the copy.
const char* _text(const char* s) { return s ? s : ""; }

}  // namespace

Updater::Updater(const char* server_url, const char* store_path, UpdaterDisplayInterface& display)
    : server_url(_text(server_url)), store_path(_text(store_path)), display(display) {}

Updater::~Updater() = default;
