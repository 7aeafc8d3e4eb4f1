/*
 * Turns the engine's pipeline items and policies into the plain values plug-ins are given, field
 * by field, so that a plug-in's changes reach no engine record. PluginItem and
 * FilterOriginalImageParts both ask IsOriginalImage, which defers to the clip library, so formats
 * and content parts are hidden by one rule.
 */
#include "engine/registry/views.h"

#include "internal/clip/snapshot.h"

namespace kivo::engine::registry {

bool IsOriginalImage(std::string_view mime) { return clip::IsOriginalImage(mime); }

plugin::Item PluginItem(bool original_images, const PipelineItem& it, std::optional<size_t> max_text_bytes) {
  plugin::Item out;
  out.source_application = sourceapp::Clone(it.source_application);
  out.id = it.id;
  out.type = it.type;
  // Only a view until the cut is made, so a long shared text is never copied whole for a short
  // prefix.
  std::string_view text = it.text.str();
  if (max_text_bytes) text = plugin::TextPrefix(text, *max_text_bytes);
  out.text = std::string(text);
  out.formats.reserve(it.formats.size());
  for (const auto& f : it.formats)
    if (original_images || !IsOriginalImage(f)) out.formats.push_back(f);
  out.files.reserve(it.files.size());
  for (const auto& f : it.files) out.files.push_back(plugin::File{f.name, f.size});
  out.origin = plugin::Origin{it.origin.kind, it.origin.device_id, it.origin.plugin_id};
  return out;
}

std::vector<ContentPart> FilterOriginalImageParts(const std::vector<ContentPart>& parts) {
  std::vector<ContentPart> out;
  for (const auto& p : parts)
    if (!(p.kind == kPartRepresentation && IsOriginalImage(p.mime))) out.push_back(p);
  return out;
}

plugin::Policy ProcessView::GetPolicy() const {
  PipelinePolicy p = c_.Policy();
  return plugin::Policy{p.persist, p.sync, p.tags,
                        std::chrono::duration_cast<std::chrono::milliseconds>(p.expire_after)};
}

}  // namespace kivo::engine::registry
