"""The chain a log file belongs to: the recording whose sidecar, in the file's folder, lists
it as a later file; and whether the files given are in the recording's order."""

import os

from . import _sidecar


def identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


# A folder of many recordings: the sidecars looked at for a file's chain are bounded.
MAX_SIDECARS_LOOKED_AT = 1000


def find_chain_of(path):
    """(first file, (first file, file index, files), sidecar) of the chain whose sidecar in
    path's folder lists path as a later file (a chain's later files have none of their own);
    None when there is none."""
    own = identity(path)
    folder = os.path.dirname(path)
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return None
    looked = 0
    for name in names:
        if not name.endswith(".json") or len(name) <= len(".json"):
            continue
        looked += 1
        if looked > MAX_SIDECARS_LOOKED_AT:
            break
        log = os.path.join(folder, name[: -len(".json")])
        try:
            found = _sidecar.read(log)
        except _sidecar.SidecarError:
            continue  # a JSON file that is no sidecar
        if not found:
            continue
        for k, listed in enumerate(found.files[1:], 1):
            if identity(os.path.join(folder, listed)) == own:
                return log, (log, k, len(found.files)), found
    return None


def order_problems(paths, sidecar_of, sidecar, first_index):
    """Files given in another order than the recording's: each must be the file that the
    sidecar lists at its place, and a file with a sidecar of its own begins a recording."""
    folder = os.path.dirname(sidecar_of)
    if sidecar and sidecar.files:
        for i, path in enumerate(paths[1:], 1):
            k = first_index + i
            if k >= len(sidecar.files) or (
                identity(os.path.join(folder, sidecar.files[k])) != identity(path)
            ):
                return [f"the files are not given in the recording's order: the sidecar "
                        f"{_sidecar.path_for(sidecar_of)} lists {', '.join(sidecar.files)}; give "
                        "them in that order, or the first alone"]
    for before, path in zip(paths, paths[1:]):
        if os.path.exists(_sidecar.path_for(path)):
            return [f"{path} has a sidecar of its own, so it begins a recording, yet it is "
                    f"given after {before}; give the files of one recording in order"]
    return []
