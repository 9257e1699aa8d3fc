# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
"""Unpack one untrusted 7-Zip, RAR or RAR5 archive with velmora-archive-helper.

    import velmora
    try:
        result = velmora.extract("upload.7z", "/srv/unpacked/upload", explain=True)
        print(result.entries, result.files, result.bytes)
    except velmora.Refused as refusal:
        print(refusal.reason, refusal.sentence, refusal.explanation)

A binding of the host library's C interface (libvelmora_host.so.1, found by
the dynamic loader, or at $VELMORA_HOST_LIBRARY). Every outcome but success
is an exception, one class per status, each a VelmoraError carrying the
result; every one of them leaves nothing behind at DESTINATION.
"""

import ctypes
import errno
import os
import threading
from collections import namedtuple

__all__ = [
    "extract", "Result", "Progress", "VelmoraError", "Refused", "ResourceLimit", "TimedOut",
    "ProtocolError", "DestinationExists", "Cancelled", "SystemFailure", "Crashed", "default_helper",
]

# velmora_status and velmora_reason of host_c.h, value for value.
STATUSES = ("extracted", "refused", "resource_limit", "timed_out", "protocol_error",
            "destination_exists", "cancelled", "system_error", "crashed")
REASONS = ("none", "limits", "usage", "input", "envelope", "names", "staging", "reader_memory",
           "reader_open", "header", "format", "entry_kind", "size_limit", "ratio_limit", "path",
           "create", "content", "end_marker", "unknown", "no_space")

# The longest deadline velmora-extract takes, in seconds (inclusive).
MAX_TIMEOUT = 86400
# How often the run comes back to Python while the helper runs, so that an
# interrupt (KeyboardInterrupt) or a failing progress callback stops it.
_POLL_MS = 125

Progress = namedtuple("Progress", "archive_size archive_read bytes_written")
Progress.__doc__ = "What the helper has done so far: snapshot bytes, bytes read of it, bytes written."


class Result:
    """How a run ended: status and reason (stable tokens such as "refused" and
    "path"), the helper's sentence, the counts of a success, and what failed."""

    __slots__ = ("status", "reason", "sentence", "entries", "files", "bytes", "detail",
                 "explanation", "signal", "error")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields[name])

    def __repr__(self):
        return "Result(%s)" % ", ".join("%s=%r" % (n, getattr(self, n)) for n in self.__slots__)


class VelmoraError(Exception):
    """A run that did not extract; result holds everything it said."""

    def __init__(self, result):
        self.result = result
        self.status = result.status
        self.reason = result.reason
        self.sentence = result.sentence
        self.detail = result.detail
        super().__init__(result.sentence or result.detail or result.status)


class Refused(VelmoraError):
    """The helper refused the archive: reason and sentence say which phase,
    explanation (with explain=True) which entry and rule."""

    def __init__(self, result):
        super().__init__(result)
        self.explanation = result.explanation


class ResourceLimit(VelmoraError):
    """The helper hit its CPU or file-size limit (signal)."""

    def __init__(self, result):
        super().__init__(result)
        self.signal = result.signal


class Crashed(VelmoraError):
    """The helper died of a signal: the archive may be an attack on its decoders."""

    def __init__(self, result):
        super().__init__(result)
        self.signal = result.signal


class TimedOut(VelmoraError):
    """The helper passed the deadline and was killed."""


class ProtocolError(VelmoraError):
    """The helper answered outside its protocol, or left a tree that failed verification."""


class DestinationExists(VelmoraError):
    """DESTINATION already exists; it was not touched."""


class Cancelled(VelmoraError):
    """The run was stopped: an interrupt, or a progress callback that raised."""


class SystemFailure(VelmoraError):
    """A local failure (I/O, a full file system: reason "no_space"); error is the errno value."""

    def __init__(self, result):
        super().__init__(result)
        self.error = result.error


_EXCEPTIONS = {
    "refused": Refused, "resource_limit": ResourceLimit, "timed_out": TimedOut,
    "protocol_error": ProtocolError, "destination_exists": DestinationExists,
    "cancelled": Cancelled, "system_error": SystemFailure, "crashed": Crashed,
}


class _Progress(ctypes.Structure):
    _fields_ = [("archive_size", ctypes.c_uint64), ("archive_read", ctypes.c_uint64),
                ("bytes_written", ctypes.c_uint64)]


_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Progress), ctypes.c_void_p)


class _Options(ctypes.Structure):
    _fields_ = [("helper", ctypes.c_char_p), ("timeout_ms", ctypes.c_uint32), ("explain", ctypes.c_int),
                ("follow_archive_link", ctypes.c_int), ("dash_is_standard_input", ctypes.c_int),
                ("cancel", ctypes.POINTER(ctypes.c_int)), ("progress", _CALLBACK),
                ("progress_context", ctypes.c_void_p), ("progress_interval_ms", ctypes.c_uint32)]


class _Result(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("reason", ctypes.c_int), ("signal", ctypes.c_int),
                ("error", ctypes.c_int), ("entries", ctypes.c_uint64), ("files", ctypes.c_uint64),
                ("bytes", ctypes.c_uint64), ("sentence", ctypes.c_void_p), ("detail", ctypes.c_void_p),
                ("explanation", ctypes.c_void_p)]


_library = None
_library_lock = threading.Lock()


def _load():
    global _library
    with _library_lock:
        if _library is None:
            library = ctypes.CDLL(os.environ.get("VELMORA_HOST_LIBRARY") or "libvelmora_host.so.1", use_errno=True)
            library.velmora_options_init.argtypes = [ctypes.POINTER(_Options)]
            library.velmora_options_init.restype = None
            library.velmora_extract.argtypes = [ctypes.POINTER(_Options), ctypes.c_char_p, ctypes.c_char_p,
                                                ctypes.POINTER(_Result)]
            library.velmora_extract.restype = ctypes.c_int
            library.velmora_result_free.argtypes = [ctypes.POINTER(_Result)]
            library.velmora_result_free.restype = None
            library.velmora_default_helper.argtypes = []
            library.velmora_default_helper.restype = ctypes.c_char_p
            _library = library
        return _library


def default_helper():
    """The helper an installation of the library's prefix runs."""
    return os.fsdecode(_load().velmora_default_helper())


def _text(pointer):
    return ctypes.string_at(pointer).decode("utf-8", "replace") if pointer else ""


def extract(archive, destination, *, explain=False, timeout=60, progress=None, helper=None):
    """Unpacks ARCHIVE into DESTINATION, which must not exist, and returns a
    Result; any other outcome raises its VelmoraError subclass, with nothing
    left behind. explain: after a refusal, run the diagnostic pass and put
    its line in the exception's explanation. timeout: seconds the helper may
    take (more than 0, at most 86,400). progress: called with a Progress
    four times a second while the helper runs; an exception from it (or an
    interrupt meanwhile) kills the helper, ends the run as cancelled, and
    is raised instead, from the Cancelled error (should the helper have
    finished first, the tree is in place all the same). helper: the helper's path, else
    $VELMORA_ARCHIVE_HELPER, else default_helper()."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= MAX_TIMEOUT:
        raise ValueError("timeout must be more than 0 and at most %d seconds" % MAX_TIMEOUT)
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable")
    library = _load()
    if helper is None:
        helper = os.environ.get("VELMORA_ARCHIVE_HELPER") or None

    options = _Options()
    library.velmora_options_init(ctypes.byref(options))
    helper_bytes = os.fsencode(helper) if helper is not None else None
    options.helper = helper_bytes
    options.timeout_ms = max(1, int(timeout * 1000))
    options.explain = 1 if explain else 0
    cancel = ctypes.c_int(0)
    options.cancel = ctypes.pointer(cancel)
    raised = []
    # The library calls back once per interval: the interrupt is looked at
    # every 125 ms, the user's callback given every second sample (250 ms).
    every = max(1, 250 // _POLL_MS)
    calls = [0]

    def on_progress(sample, _context):
        if raised:
            return
        try:
            calls[0] += 1
            if progress is not None and calls[0] % every == 0:
                s = sample.contents
                progress(Progress(s.archive_size, s.archive_read, s.bytes_written))
        except BaseException as error:  # KeyboardInterrupt included: the run stops, then it is raised
            raised.append(error)
            cancel.value = 1

    callback = _CALLBACK(on_progress)
    options.progress = callback
    options.progress_interval_ms = _POLL_MS

    out = _Result()
    if library.velmora_extract(ctypes.byref(options), os.fsencode(archive), os.fsencode(destination),
                               ctypes.byref(out)) != 0:
        error = ctypes.get_errno()
        if error == errno.ENOMEM:
            raise MemoryError()
        raise OSError(error, os.strerror(error))
    try:
        result = Result(
            status=STATUSES[out.status] if 0 <= out.status < len(STATUSES) else "unknown",
            reason=REASONS[out.reason] if 0 <= out.reason < len(REASONS) else "unknown",
            sentence=_text(out.sentence), entries=out.entries, files=out.files, bytes=out.bytes,
            detail=_text(out.detail), explanation=_text(out.explanation), signal=out.signal, error=out.error)
    finally:
        library.velmora_result_free(ctypes.byref(out))
    if raised:
        if result.status == "extracted":
            raise raised[0]
        raise raised[0] from _EXCEPTIONS.get(result.status, VelmoraError)(result)
    if result.status == "extracted":
        return result
    raise _EXCEPTIONS.get(result.status, VelmoraError)(result)
