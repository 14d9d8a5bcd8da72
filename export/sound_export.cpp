// SPDX-License-Identifier: GPL-2.0-or-later
#include "export/sound_export.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <new>

#include "engine/tick_engine.h"
#include "export/wav_export.h"
#include "platform/audio/synthesizer.h"
#include "platform/file/posix_file.h"

namespace {

// Opus takes only 8, 12, 16, 24 or 48 kHz. The synthesizer renders at 48 kHz itself rather than
// its 44.1 kHz being resampled: no second interpolation of the sound and no resampler to carry,
// and the ticks fall on 48 kHz frames as they would on a 48 kHz device.
constexpr int OpusRate = 48000;

// Lossy defaults are VBR settings commonly held transparent for music, through libsndfile's
// mapping of the compression level (1 - quality): Vorbis quality 5, LAME's V2, and for Opus
// 6 + 250 × quality kbit/s a channel, about 137 kbit/s in all.
const std::array<TSoundFormat, 5> Formats = {{
    {"wav", "WAV, 16-bit PCM, 44.1 kHz", 0, SynthSampleRate, false, 0, ""},
    {"flac", "FLAC, 16-bit lossless, 44.1 kHz", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SynthSampleRate,
     false, 0, ""},
    {"ogg", "Ogg Vorbis, VBR, 44.1 kHz", SF_FORMAT_OGG | SF_FORMAT_VORBIS, SynthSampleRate, true,
     0.5, "Vorbis quality 5, about 160 kbit/s"},
    {"opus", "Opus in Ogg, VBR, 48 kHz (rendered at that rate)", SF_FORMAT_OGG | SF_FORMAT_OPUS,
     OpusRate, true, 0.25, "about 137 kbit/s"},
    {"mp3", "MP3 (MPEG-1 Layer III), VBR, 44.1 kHz", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
     SynthSampleRate, true, 0.8, "LAME V2, about 190 kbit/s"},
}};

// Where libsndfile's stream goes: a safe save, from byte `Base` on (after a tag of our own).
struct TSink {
  TSafeSave* File;
  int64_t Base = 0;
};

// libsndfile's stream callbacks over a safe save: every byte it writes, and every seek back to
// complete a header, lands in the save, which keeps the old file until it is committed. Nothing
// is read back while writing.
sf_count_t SinkLength(void* sink) {
  const auto* s = static_cast<TSink*>(sink);
  const int64_t length = s->File->Length();
  return length < 0 ? -1 : length - s->Base;
}

sf_count_t SinkSeek(sf_count_t offset, int whence, void* sink) {
  auto* s = static_cast<TSink*>(sink);
  const int64_t base = whence == SEEK_SET   ? s->Base
                       : whence == SEEK_CUR ? s->File->Position()
                       : whence == SEEK_END ? s->File->Length()
                                            : -1;
  // A seek before the start is refused without failing the save, as lseek would refuse it.
  if (base < 0 || base + offset < s->Base || !s->File->SeekTo(base + offset)) return -1;
  return base + offset - s->Base;
}

sf_count_t SinkRead(void*, sf_count_t, void*) {
  return 0;
}

sf_count_t SinkWrite(const void* bytes, sf_count_t count, void* sink) {
  return static_cast<TSink*>(sink)->File->Write(bytes, size_t(count)) ? count : 0;
}

sf_count_t SinkTell(void* sink) {
  const auto* s = static_cast<TSink*>(sink);
  const int64_t at = s->File->Position();
  return at < 0 ? -1 : at - s->Base;
}

// An ID3v2.4 tag with the title (TIT2) and the software (TSSE) in UTF-8, for the start of an
// MP3 file. libsndfile 1.2.0 writes only an ID3v1 tag, which has no field for the software and
// cuts the title at 30 bytes.
std::string Id3Tag(const TSoundTags& tags) {
  // ID3v2 sizes are "synchsafe": 7 bits a byte, high byte first.
  const auto size = [](size_t n) {
    std::string b(4, '\0');
    for (int i = 3; i >= 0; --i, n >>= 7) b[size_t(i)] = char(n & 0x7F);
    return b;
  };
  std::string frames;
  for (auto [id, text] : {std::pair{"TIT2", &tags.Title}, std::pair{"TSSE", &tags.Software}}) {
    if (text->empty()) continue;
    frames += id + size(1 + text->size()) + std::string(2, '\0') + '\3' + *text;
  }
  return "ID3\4" + std::string(2, '\0') + size(frames.size()) + frames;
}

// Sets the encoder's quality; false when libsndfile refuses it.
bool SetQuality(SNDFILE* sound, const TSoundFormat& format, double quality) {
  // LAME takes VBR qualities below 10 only, so the smallest file is asked for just short of it.
  double compression = std::min(1 - std::clamp(quality, 0.0, 1.0), 0.9999);
  if (sf_command(sound, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression) != SF_TRUE)
    return false;
  // LAME encodes at a constant rate unless told; the mode is set after the level, which it then
  // takes as the VBR quality (V0 … V9).
  if ((format.Sndfile & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    int mode = SF_BITRATE_MODE_VARIABLE;
    return sf_command(sound, SFC_SET_BITRATE_MODE, &mode, sizeof mode) == SF_TRUE;
  }
  return true;
}

// Encodes `samples` through libsndfile into `file`. False and *error (the cause alone) when
// libsndfile fails; a failed write of the file itself shows in file.Failed().
bool Encode(TSafeSave& file, const TSoundFormat& format, const std::vector<int16_t>& samples,
            double quality, const TSoundTags& tags, std::string* error) {
  // MP3's tags are written here, ahead of the stream; the other formats' by libsndfile.
  const bool mp3 = (format.Sndfile & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
  TSink sink{&file};
  if (mp3) {
    const std::string tag = Id3Tag(tags);
    if (!file.Write(tag.data(), tag.size())) return false;
    sink.Base = int64_t(tag.size());
  }
  SF_VIRTUAL_IO io = {SinkLength, SinkSeek, SinkRead, SinkWrite, SinkTell};
  SF_INFO info{};
  info.samplerate = format.Rate;
  info.channels = 2;
  info.format = format.Sndfile;
  SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
  if (sound == nullptr) {
    *error = sf_strerror(nullptr);
    return false;
  }
  bool ok = true;
  if (format.Lossy && !SetQuality(sound, format, quality)) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", quality);
    *error = std::string("the encoder refused quality ") + shown;
    ok = false;
  }
  // Tags go before the first sample: the headers that carry them are written with it.
  for (auto [kind, text] :
       {std::pair{SF_STR_TITLE, &tags.Title}, std::pair{SF_STR_SOFTWARE, &tags.Software}}) {
    if (ok && !mp3 && !text->empty() && sf_set_string(sound, kind, text->c_str()) != 0) {
      *error = sf_strerror(sound);
      ok = false;
    }
  }
  // In slices, so that a failed write stops the encoding soon. The lossy encoders get floats
  // (full scale 1, as their own conversion of 16-bit samples gives): libsndfile 1.2.0 mangles
  // 16-bit stereo on its way to LAME. FLAC gets the 16-bit samples themselves.
  constexpr sf_count_t Slice = 16384;  // frames
  const sf_count_t frames = sf_count_t(samples.size() / 2);
  std::vector<float> floats(format.Lossy ? size_t(2 * Slice) : 0);
  for (sf_count_t at = 0; ok && at < frames; at += Slice) {
    const sf_count_t n = std::min(Slice, frames - at);
    const int16_t* slice = samples.data() + 2 * at;
    for (size_t i = 0; i < floats.size() && i < size_t(2 * n); ++i) floats[i] = slice[i] / 32768.0f;
    const sf_count_t written =
        format.Lossy ? sf_writef_float(sound, floats.data(), n) : sf_writef_short(sound, slice, n);
    if (written != n || file.Failed()) {
      *error = sf_strerror(sound);
      ok = false;
    }
  }
  // Closing writes the last pages and completes the headers.
  const int closed = sf_close(sound);
  if (ok && closed != 0) {
    *error = sf_error_number(closed);
    ok = false;
  }
  return ok;
}

}  // namespace

std::span<const TSoundFormat> SoundFormats() {
  return Formats;
}

const TSoundFormat* SoundFormatNamed(std::string_view name) {
  for (const TSoundFormat& format : Formats)
    if (std::equal(name.begin(), name.end(), format.Name.begin(), format.Name.end(),
                   [](char a, char b) { return std::tolower(uint8_t(a)) == b; }))
      return &format;
  return nullptr;
}

bool WriteSoundFile(TSafeSave& file, const std::string& path, const TSoundFormat& format,
                    const std::vector<int16_t>& samples, double quality, const TSoundTags& tags,
                    std::string* error) {
  // WAV keeps the writer it always had, byte for byte.
  if (format.Sndfile == 0) return WriteWavFile(file, path, samples, error);
  std::string cause;
  const bool encoded = Encode(file, format, samples, quality, tags, &cause);
  // The file layer knows the real reason of a failed write (a full disk, a size limit), where
  // libsndfile only knows that a write came back short.
  if (encoded && file.Commit()) return true;
  if (file.Failed() || encoded) cause = file.ErrorText();
  // The save, not committed, removes its new file when it goes.
  *error = "cannot write '" + path + "': " + cause;
  return false;
}

int ExportSound(const TGridItem& pattern, const std::string& outPath, int32_t speed,
                const TSoundFormat& format, std::optional<double> quality, const TSoundTags& tags) {
  std::string error;
  try {
    // The output is prepared before the render, so that a name that cannot be written is told
    // at once rather than after the whole render.
    TSafeSave file(outPath);
    if (!file.IsOpen()) {
      error = "cannot create '" + outPath + "': " + file.ErrorText();
    } else {
      TWavRender render;
      if (RenderPattern(pattern, TickPeriodOf(speed), DefaultSoundFont, &render, &error,
                        format.Rate) &&
          WriteSoundFile(file, outPath, format, render.Samples,
                         quality.value_or(format.DefaultQuality), tags, &error))
        return 0;
    }
  } catch (const std::bad_alloc&) {
    // Unwinding has removed the new file and freed the render.
    error = "out of memory";
  }
  std::fprintf(stderr, "lumigrid-export: %s\n", error.c_str());
  return 1;
}
