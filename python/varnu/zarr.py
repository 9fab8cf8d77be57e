"""Serves the library's store reads.

The native module asks for data by store name. Register a store under the name that a document's
``stores`` map (or a layer's ``store_name``) uses::

    varnu.zarr.register_store("cells", varnu.zarr.DirectoryStore("/data/cells.zarr"))
    varnu.zarr.register_store("mem", {"zarr.json": b"..."})

A store is a mapping of key to bytes, a :class:`DirectoryStore`, or any object with ``get(key)``
returning bytes or None (or an awaitable of them, for stores that fetch without blocking the event
loop, and likewise ``get_range``); it may also define ``status(key)`` answering NOT_READY, READY or ABSENT
to let the library leave not-yet-available ranges out of a frame (``wait_for_store_gets=False``).

The six module-level callables are the protocol the native module calls: status peeks are plain
calls, safe from any thread; fetches are coroutines run on the caller's event loop.
"""

import errno
import inspect
import numbers
import operator
import os
import sys
import threading
from collections.abc import Mapping

NOT_READY = 0
READY = 1
ABSENT = 2

FONTS_STORE = "__fonts__"

_lock = threading.Lock()
_stores = {}


class DirectoryStore:
    """Files below ``root``; keys are '/'-separated relative paths that must stay inside it.

    ``root`` must be an existing directory: FileNotFoundError (NotADirectoryError for a file) names
    the path otherwise.
    """

    def __init__(self, root):
        self.root = os.path.realpath(os.fspath(root))
        if not os.path.isdir(self.root):
            error = NotADirectoryError if os.path.exists(self.root) else FileNotFoundError
            code = errno.ENOTDIR if error is NotADirectoryError else errno.ENOENT
            raise error(code, "no directory to serve as a store", os.fspath(root))

    def _path(self, key):
        if not isinstance(key, str) or key == "" or key.startswith("/") or "\\" in key or "\0" in key:
            raise ValueError("invalid store key: %r" % (key,))
        parts = key.split("/")
        if any(part in ("", ".", "..") for part in parts):
            raise ValueError("invalid store key: %r" % (key,))
        path = os.path.realpath(os.path.join(self.root, *parts))
        if os.path.commonpath([self.root, path]) != self.root:
            raise ValueError("store key escapes the store root: %r" % (key,))
        return path

    def get(self, key):
        try:
            with open(self._path(key), "rb") as f:
                return f.read()
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None

    def get_range(self, key, offset, length):
        try:
            with open(self._path(key), "rb") as f:
                if offset is None:
                    f.seek(0, os.SEEK_END)
                    size = f.tell()
                    f.seek(max(0, size - length))
                else:
                    f.seek(offset)
                return f.read(length)
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None

    def status(self, key):
        return READY if os.path.isfile(self._path(key)) else ABSENT


class MappingStore:
    """A store over a mapping of key to bytes."""

    def __init__(self, mapping):
        if not isinstance(mapping, Mapping):
            raise TypeError("MappingStore needs a mapping of str to bytes")
        self.mapping = mapping

    def get(self, key):
        value = self.mapping.get(key)
        return None if value is None else bytes(value)

    def status(self, key):
        return READY if key in self.mapping else ABSENT


def _forget(name, served):
    """Has the native module forget what it remembers of ``name``; called once the name serves
    its new store (``served``) or none, so that nothing read before is kept for it. Without the
    native module loaded, nothing is remembered."""
    internal = sys.modules.get(__package__ + "._internal")
    if internal is not None and isinstance(name, str):
        internal._forget_store(name, served)


def register_store(name, store):
    """Serves ``store`` under ``name``, replacing any store of that name.

    What requests read from the store and derive from it (columns, category codes, image metadata
    and tiles, gene summaries, extents and histograms; for ``"__fonts__"``, its font files) is
    remembered until the name is registered again or unregistered; requests with ``cache_enabled``
    false neither use nor fill that memory. Registering a name, again or for the first time,
    forgets everything remembered of it, so the next request reads the store afresh; requests
    already running keep what they hold. After rewriting files under a registered store, register
    it again (or render with ``cache_enabled`` false) to draw the new data.
    """
    if not isinstance(name, str):
        raise TypeError("store names are str")
    if isinstance(store, Mapping):
        store = MappingStore(store)
    elif not callable(getattr(store, "get", None)):
        raise TypeError("a store is a mapping of key to bytes or has a get(key) method")
    with _lock:
        _stores[name] = store
        _forget(name, True)


def unregister_store(name):
    """Stops serving ``name`` and forgets what the library remembers of it (see register_store)."""
    with _lock:
        _stores.pop(name, None)
        _forget(name, False)


def get_store(name):
    with _lock:
        store = _stores.get(name)
    if store is None:
        raise KeyError("no store registered under %r" % (name,))
    return store


def _status(store, key):
    status = getattr(store, "status", None)
    if status is None:
        return READY
    answer = status(key)
    # Only an int is an answer: int() would take "1" or 1.5 for READY.
    if isinstance(answer, bool) or not isinstance(answer, numbers.Integral):
        raise TypeError("status(%r) answered %r; expected NOT_READY, READY or ABSENT" % (key, answer))
    return operator.index(answer)


async def _range(store, key, offset, length):
    get_range = getattr(store, "get_range", None)
    if get_range is not None:
        return await _value(get_range(key, offset, length))
    value = await _value(store.get(key))
    if value is None:
        return None
    value = bytes(value)
    if offset is None:
        return value[max(0, len(value) - length):]
    return value[offset:offset + length]


def zarr_get_status(store_id, key):
    return _status(get_store(store_id), key)


def zarr_get_range_from_offset_status(store_id, key, offset, length):
    return _status(get_store(store_id), key)


def zarr_get_range_from_end_status(store_id, key, length):
    return _status(get_store(store_id), key)


async def _value(result):
    if inspect.isawaitable(result):
        return await result
    return result


async def zarr_get(store_id, key):
    """The whole value, or None when the key does not exist."""
    return await _value(get_store(store_id).get(key))


async def zarr_get_range_from_offset(store_id, key, offset, length):
    return await _range(get_store(store_id), key, offset, length)


async def zarr_get_range_from_end(store_id, key, length):
    return await _range(get_store(store_id), key, None, length)
