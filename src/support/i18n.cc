// Message catalogues opened on first use and kept in a list until cleanup.
#include <corvane/i18n.h>
#include <corvane/pfm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

i18n_desc* kalv_i18n_cat_list = nullptr;

namespace {
// catopen's failure value, (nl_catd)-1.
bool open_failed(nl_catd catd) { return catd == reinterpret_cast<nl_catd>(static_cast<std::intptr_t>(-1)); }
}  // namespace

// Opening and closing hold faults inhibited from the call until the
// catalogue is recorded in (or taken out of) the list: catopen opens a
// descriptor and allocates, and a fault in between would lose both.
int kalv_init_i18n(i18n_desc* desc) {
  if (desc->catd != nullptr) return 0;
  pfm__inhibit_faults();
  const nl_catd catd = catopen(desc->cat_name, 0);
  const bool opened = !open_failed(catd);
  if (opened) {
    desc->catd = catd;
    desc->next = kalv_i18n_cat_list;
    kalv_i18n_cat_list = desc;
  }
  pfm__enable_faults();
  return opened ? 0 : -1;
}

char* kalv_translate_i18n(i18n_desc* desc, int number, const char* default_text, int copy) {
  char* const fallback = const_cast<char*>(default_text);
  if (desc->catd == nullptr) kalv_init_i18n(desc);
  if (desc->catd == nullptr) return fallback;
  char* text = catgets(desc->catd, desc->set_num, number, default_text);
  if (text == nullptr) return fallback;
  if (copy == 0) return text;
  const std::size_t size = std::strlen(text) + 1;
  char* owned = static_cast<char*>(std::malloc(size));
  if (owned == nullptr) return text;
  std::memcpy(owned, text, size);
  return owned;
}

int kalv_cleanup_i18n() {
  for (i18n_desc* d = kalv_i18n_cat_list; d != nullptr; d = d->next) {
    if (d->catd == nullptr) continue;
    pfm__inhibit_faults();
    catclose(d->catd);
    d->catd = nullptr;
    kalv_i18n_cat_list = d->next;
    pfm__enable_faults();
  }
  return 0;
}
