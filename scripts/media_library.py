#!/usr/bin/env python3
"""Writes a media library with known content, and its manifest.

    media_library.py DIR [TRACKS] [--photos N] [--videos N]

DIR receives Music/, Photos/ and Video/ and DIR/manifest.json, which lists
every file with what a media server should report for it: class, title,
artist, album, track number, duration, resolution. The same arguments always
give the same bytes.

Speed comes from making each kind of media stream once with ffmpeg and
writing every track as a copy with its own hand-written tags: an ID3v2.3 tag
in front of an mp3 frame stream, a Vorbis comment block inside a FLAC stream.
Five thousand tracks take a few seconds.

The titles carry what real libraries carry and what breaks careless XML
handling: '&', '<', '>', '"', apostrophes and UTF-8 beyond Latin-1.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# Each album is one artist's; artists repeat when there are more albums.
ARTISTS = [
    "Ann & The Band",
    "The O'Neill Brothers",
    "Zoë Ångström",
    "東京 Strings",
    'Dr. "Loud" Noise',
    "Les Élèves <Trio>",
    "Plain Artist",
    "Ölhafen Ensemble",
]
ALBUMS = [
    "Rock & Roll <Live>",
    "Night's Edge",
    "Café Müller Sessions",
    '"Quoted" Album',
    "Plain Album",
    "Смешанный Сборник",
    "Greatest Hits",
    "Back & Forth",
]
GENRES = ["Rock", "Jazz", "Classical", "Pop", "Folk", "Ambient", "Blues", "Electronic"]
# The first album's titles, each one a hazard of its own.
SPECIAL_TITLES = [
    "Intro & Overture",
    "Less <than> More",
    'She said "Hello"',
    "Don't Stop",
    "Café Ünïcødé ☕",
    "東京の夜",
    "Fish > Chips",
    "It's a 'Quote' & More",
]
WORDS_A = ["Blue", "Silent", "Golden", "Broken", "Electric", "Velvet", "Distant", "Northern",
           "Hidden", "Burning", "Frozen", "Wandering"]
WORDS_B = ["River", "Morning", "Highway", "Garden", "Signal", "Mirror", "Harbour", "Letter",
           "Engine", "Meadow", "Lantern", "Echo"]
TRACKS_PER_ALBUM = 10
# The album (index) whose tracks are FLAC; every other album is mp3.
FLAC_ALBUM = 1
MP3_SECONDS = [1, 2, 3]
FLAC_SECONDS = 2
# Photos and videos carry no tags, so servers title them by their file names,
# each in its own way: gerbera keeps the extension, rygel drops punctuation
# and anything in brackets. Their names hold letters and spaces only, UTF-8
# included, so that one manifest holds for every server.
PHOTOS = [
    ("Beach at Sunset", 640, 480),
    ("Mountain Peak", 1024, 768),
    ("Ölberg im Schnee", 800, 600),
    ("Portrait Tall", 480, 640),
    ("City Lights", 1280, 720),
    ("Small Thumb", 320, 240),
]
VIDEOS = [
    ("Holiday Clip", 320, 240),
    ("Second Clip", 176, 144),
]
BASE_YEAR = 1990


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ffprobe_seconds(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
         "default=nw=1:nk=1", path], check=True, capture_output=True, text=True).stdout
    return round(float(out.strip()), 3)


def ffmpeg(*args):
    run("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args)


def slug(text):
    kept = "".join(c if c.isascii() and c.isalnum() else "-" for c in text)
    return "-".join(p for p in kept.split("-") if p) or "x"


# --- mp3 -------------------------------------------------------------------

def strip_id3(data):
    """The frame stream alone: ffmpeg's own ID3v2 header and ID3v1 trailer cut off."""
    if data[:3] == b"ID3":
        size = 0
        for b in data[6:10]:
            size = (size << 7) | (b & 0x7F)
        data = data[10 + size:]
    if len(data) >= 128 and data[-128:-125] == b"TAG":
        data = data[:-128]
    return data


def id3_text_frame(frame_id, text):
    # ID3v2.3 knows no UTF-8; UTF-16 with a byte order mark is what every
    # reader (libid3tag, taglib, GStreamer) takes. Big-endian, because the
    # little-endian mark FF FE looks like an mp3 frame sync: minidlna then
    # reads a false frame header inside the tag and reports a wrong duration.
    body = b"\x01" + "\ufeff".encode("utf-16-be") + text.encode("utf-16-be") + b"\x00\x00"
    return frame_id.encode("ascii") + struct.pack(">I", len(body)) + b"\x00\x00" + body


def id3v23_tag(frames):
    payload = b"".join(id3_text_frame(k, v) for k, v in frames)
    n = len(payload)
    syncsafe = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    return b"ID3\x03\x00\x00" + syncsafe + payload


# --- FLAC ------------------------------------------------------------------

def flac_blocks(data):
    """(STREAMINFO block body, audio frames) of a FLAC file."""
    if data[:4] != b"fLaC":
        raise SystemExit("ffmpeg wrote no FLAC stream")
    at, streaminfo = 4, None
    while True:
        head = data[at]
        length = int.from_bytes(data[at + 1:at + 4], "big")
        if head & 0x7F == 0:
            streaminfo = data[at + 4:at + 4 + length]
        at += 4 + length
        if head & 0x80:
            return streaminfo, data[at:]


def flac_with_tags(streaminfo, frames, tags):
    vendor = b"veldir media library"
    comments = [f"{k}={v}".encode("utf-8") for k, v in tags]
    body = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    body += b"".join(struct.pack("<I", len(c)) + c for c in comments)
    out = b"fLaC"
    out += bytes([0]) + len(streaminfo).to_bytes(3, "big") + streaminfo
    out += bytes([0x80 | 4]) + len(body).to_bytes(3, "big") + body
    return out + frames


# --- the library -----------------------------------------------------------

def track_title(index_in_library, index_in_album, album_index):
    if album_index == 0 and index_in_album < len(SPECIAL_TITLES):
        return SPECIAL_TITLES[index_in_album]
    a = WORDS_A[index_in_library % len(WORDS_A)]
    b = WORDS_B[(index_in_library // len(WORDS_A)) % len(WORDS_B)]
    # The number keeps every title unique, so an exact-title search finds one track.
    return f"{a} {b} {index_in_library + 1}"


def album_of(album_index):
    artist = ARTISTS[album_index % len(ARTISTS)]
    name = ALBUMS[album_index % len(ALBUMS)]
    if album_index >= len(ALBUMS):
        name = f"{name} Vol. {album_index // len(ALBUMS) + 1}"
    return artist, name


def make_streams(work):
    mp3 = {}
    for seconds in MP3_SECONDS:
        path = os.path.join(work, f"s{seconds}.mp3")
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency={220 * seconds}:sample_rate=44100:duration={seconds}",
               # No Xing frame: minidlna takes it for an ordinary frame of another
               # bitrate and reports a wrong duration for short tracks.
               "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k", "-write_xing", "0",
               "-id3v2_version", "0",
               "-write_id3v1", "0", "-fflags", "+bitexact", "-flags", "+bitexact", path)
        with open(path, "rb") as f:
            mp3[seconds] = (strip_id3(f.read()), ffprobe_seconds(path))
    path = os.path.join(work, "s.flac")
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=44100:duration={FLAC_SECONDS}",
           "-ac", "1", "-sample_fmt", "s16", "-c:a", "flac", "-fflags", "+bitexact",
           "-flags", "+bitexact", path)
    with open(path, "rb") as f:
        flac = flac_blocks(f.read()) + (ffprobe_seconds(path),)
    return mp3, flac


def write_tracks(root, count, mp3, flac):
    entries = []
    albums = (count + TRACKS_PER_ALBUM - 1) // TRACKS_PER_ALBUM
    index = 0
    for album_index in range(albums):
        artist, album = album_of(album_index)
        genre = GENRES[album_index % len(GENRES)]
        year = str(BASE_YEAR + album_index % 30)
        in_album = min(TRACKS_PER_ALBUM, count - index)
        folder = os.path.join("Music", slug(artist), f"{album_index + 1:03d}-{slug(album)}")
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        is_flac = album_index == FLAC_ALBUM
        for n in range(in_album):
            title = track_title(index, n, album_index)
            number = n + 1
            if is_flac:
                rel = os.path.join(folder, f"{number:02d}-{slug(title)}.flac")
                streaminfo, frames, seconds = flac
                data = flac_with_tags(streaminfo, frames, [
                    ("TITLE", title), ("ARTIST", artist), ("ALBUM", album),
                    ("TRACKNUMBER", str(number)), ("GENRE", genre), ("DATE", year)])
                mime = "audio/flac"
            else:
                rel = os.path.join(folder, f"{number:02d}-{slug(title)}.mp3")
                stream, seconds = mp3[MP3_SECONDS[index % len(MP3_SECONDS)]]
                data = id3v23_tag([
                    ("TIT2", title), ("TPE1", artist), ("TALB", album),
                    ("TRCK", f"{number}/{in_album}"), ("TCON", genre), ("TYER", year)]) + stream
                mime = "audio/mpeg"
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
            entries.append({
                "path": rel, "class": "object.item.audioItem.musicTrack", "mime": mime,
                "title": title, "artist": artist, "album": album, "track": number,
                "genre": genre, "year": year, "duration": seconds, "resolution": None,
                "size": len(data),
            })
            index += 1
    return entries


def write_photos(root, count):
    os.makedirs(os.path.join(root, "Photos"), exist_ok=True)
    entries = []
    for i in range(count):
        name, w, h = PHOTOS[i % len(PHOTOS)]
        if i >= len(PHOTOS):
            name = f"{name} {i // len(PHOTOS) + 1}"
        rel = os.path.join("Photos", f"{name}.jpg")
        colours = ["red-blue", "green-yellow", "white-black", "orange-purple"][i % 4]
        run("convert", "-size", f"{w}x{h}", f"gradient:{colours}", "-strip", "-quality", "60",
            os.path.join(root, rel))
        entries.append({
            "path": rel, "class": "object.item.imageItem.photo", "mime": "image/jpeg",
            "title": name, "artist": None, "album": None, "track": None, "duration": None,
            "resolution": f"{w}x{h}", "size": os.path.getsize(os.path.join(root, rel)),
        })
    return entries


def write_videos(root, count):
    os.makedirs(os.path.join(root, "Video"), exist_ok=True)
    entries = []
    for i in range(count):
        name, w, h = VIDEOS[i % len(VIDEOS)]
        rel = os.path.join("Video", f"{name}.mp4")
        path = os.path.join(root, rel)
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size={w}x{h}:rate=10:duration=2",
               "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=2",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-b:a", "32k", "-shortest", "-map_metadata", "-1",
               "-fflags", "+bitexact", "-flags", "+bitexact", "-movflags", "+faststart", path)
        entries.append({
            "path": rel, "class": "object.item.videoItem", "mime": "video/mp4",
            "title": name, "artist": None, "album": None, "track": None,
            "duration": ffprobe_seconds(path), "resolution": f"{w}x{h}",
            "size": os.path.getsize(path),
        })
    return entries


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("dir")
    p.add_argument("tracks", nargs="?", type=int, default=40,
                   help="audio tracks in all (default 40), ten to an album")
    p.add_argument("--photos", type=int, default=len(PHOTOS))
    p.add_argument("--videos", type=int, default=1)
    a = p.parse_args()
    for name, value, most in (("tracks", a.tracks, 100_000), ("photos", a.photos, 1000),
                              ("videos", a.videos, 10)):
        if not 0 <= value <= most:
            p.error(f"{name} must lie between 0 and {most}")
    for tool in ("ffmpeg", "ffprobe", "convert"):
        if shutil.which(tool) is None:
            sys.exit(f"media_library: {tool} is not installed")

    root = os.path.abspath(a.dir)
    for sub in ("Music", "Photos", "Video"):
        shutil.rmtree(os.path.join(root, sub), ignore_errors=True)
    os.makedirs(root, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        mp3, flac = make_streams(work)
        files = write_tracks(root, a.tracks, mp3, flac)
    files += write_photos(root, a.photos)
    files += write_videos(root, a.videos)
    albums = {}
    for f in files:
        if f["album"] is not None:
            albums.setdefault((f["artist"], f["album"]), 0)
            albums[(f["artist"], f["album"])] += 1
    manifest = {
        "tracks": sum(1 for f in files if f["class"].startswith("object.item.audioItem")),
        "photos": sum(1 for f in files if f["class"].startswith("object.item.imageItem")),
        "videos": sum(1 for f in files if f["class"].startswith("object.item.videoItem")),
        "albums": [{"artist": k[0], "album": k[1], "tracks": v} for k, v in albums.items()],
        "artists": sorted({f["artist"] for f in files if f["artist"] is not None}),
        "files": files,
    }
    with open(os.path.join(root, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
