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
calls, safe from any thread; fetches are coroutines run on the caller's event loop. Their first
argument is the store's name as the request took it: a str that also holds the store registered
under the name at that moment, so that a request reads the store it began with to its end, even
when the name is registered again meanwhile.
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


class _Registration(str):
    """A store name as one registration of it served it: the name itself, holding the store then
    served under it (None when none was) and the native module's number of that registration."""

    def __new__(cls, name, store, number):
        self = super().__new__(cls, name)
        self.store = store
        self.registration = number
        return self


def _forget(name, served):
    """Has the native module forget what it remembers of ``name``, as the name serves a new store
    (``served``) or none from now on; returns the number the native module gives the new
    registration (0 for none, and without the native module loaded, when nothing is remembered)."""
    internal = sys.modules.get(__package__ + "._internal")
    if internal is None:
        return 0
    return internal._forget_store(name, served)


def _count_registrations():
    """Has the native module count the registrations made before it was loaded; it calls this as it
    loads."""
    with _lock:
        for name, served in list(_stores.items()):
            if served.registration == 0:
                _stores[name] = _Registration(name, served.store, _forget(name, True))


def _registration(name):
    """The registration a request's handle for ``name`` reads from: the current one, or one of no
    store. Called by the native module for names it counts as served, and passed to the
    protocol's callables as the store name. Takes no lock: a handle may be made while the name is
    being registered."""
    served = _stores.get(name)
    return served if served is not None else _Registration(name, None, 0)


def register_store(name, store):
    """Serves ``store`` under ``name``, replacing any store of that name.

    What requests read from the store and derive from it (columns, category codes, image metadata
    and tiles, gene summaries, extents and histograms; for ``"__fonts__"``, its font files) is
    remembered until the name is registered again or unregistered; requests with ``cache_enabled``
    false neither use nor fill that memory. Registering a name, again or for the first time,
    forgets everything remembered of it, so the next request reads the store afresh; requests
    already running keep what they hold and read the store they began with to their end. After
    rewriting files under a registered store, register it again (or render with
    ``cache_enabled`` false) to draw the new data.
    """
    if not isinstance(name, str):
        raise TypeError("store names are str")
    if isinstance(store, Mapping):
        store = MappingStore(store)
    elif not callable(getattr(store, "get", None)):
        raise TypeError("a store is a mapping of key to bytes or has a get(key) method")
    with _lock:
        # Counted (and forgotten) first: a handle made before the new store is in place reads the
        # earlier one under its earlier number, and nothing it reads is remembered for the name.
        _stores[name] = _Registration(name, store, _forget(name, True))


def unregister_store(name):
    """Stops serving ``name`` and forgets what the library remembers of it (see register_store)."""
    with _lock:
        _stores.pop(name, None)
        _forget(name, False)


def get_store(name):
    """The store registered under ``name``; for a name that a request's handle took (as the
    protocol's callables get it), the store registered under it when the handle was taken."""
    served = name if isinstance(name, _Registration) else _stores.get(name)
    store = None if served is None else served.store
    if store is None:
        raise KeyError("no store registered under %r" % (str(name),))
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
