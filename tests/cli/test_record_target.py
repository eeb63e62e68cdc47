"""Where `record --vcd` writes when the name is a symbolic link: followed only as the kernel's
protected_symlinks rule allows, the target replaced through a temporary file beside it, its mode
and owner kept. Run as root (the tests' user), against the real driver."""
import os
import pwd
import stat

import pytest

from test_cli import EXIT_UNIT_ERROR

NOBODY = pwd.getpwnam("nobody")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="gives files to another user")


def record(driver, path):
    return driver.tool("record", 0, "PA", "--vcd", path, "--idle-timeout", "0.1")


def shared_folder(parent, owner, mode):
    folder = parent / "shared"
    folder.mkdir()
    os.chown(folder, owner, -1)
    folder.chmod(mode)
    return folder


# (the folder's owner, its mode, the link's owner, whether the link is followed)
@pytest.mark.parametrize("folder_owner, mode, link_owner, followed", [
    (0, 0o1777, NOBODY.pw_uid, False),  # another user's link in /tmp: the attack
    (0, 0o1777, 0, True),               # the caller's own link
    (NOBODY.pw_uid, 0o1777, NOBODY.pw_uid, True),  # the folder's owner's link
    (0, 0o777, NOBODY.pw_uid, True),    # not sticky: the rule does not apply
], ids=["others-link-in-sticky", "own-link", "folder-owners-link", "not-sticky"])
def test_a_link_is_followed_only_as_protected_symlinks_allows(driver, tmp_path, folder_owner,
                                                               mode, link_owner, followed):
    secret = tmp_path / "secret"
    secret.write_text("root's own\n")
    secret.chmod(0o600)
    folder = shared_folder(tmp_path, folder_owner, mode)
    link = folder / "pa.vcd"
    link.symlink_to(secret)
    os.lchown(link, link_owner, -1)
    done = record(driver, link)
    assert link.is_symlink(), "the link itself is never replaced"
    assert sorted(p.name for p in folder.iterdir()) == ["pa.vcd"], "no temporary file left"
    if followed:
        assert done.returncode == 0, done.stderr
        assert secret.read_text().startswith("$date")
        assert stat.S_IMODE(secret.stat().st_mode) == 0o600 and secret.stat().st_uid == 0
    else:
        assert done.returncode == EXIT_UNIT_ERROR
        assert (f"cannot write '{link}': 'pa.vcd' is a symbolic link of another user's "
                f"(uid {NOBODY.pw_uid}) in a sticky folder that others may write: not followed"
                in done.stderr)
        assert secret.read_text() == "root's own\n"
        assert "recorded" not in done.stdout


def test_a_relative_chain_of_links_leads_to_its_target(driver, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "real.vcd").write_text("old\n")
    (tmp_path / "middle.vcd").symlink_to("data/real.vcd")
    (data / "pa.vcd").symlink_to("../middle.vcd")
    done = record(driver, data / "pa.vcd")
    assert done.returncode == 0, done.stderr
    assert (data / "real.vcd").read_text().startswith("$date")
    assert (data / "pa.vcd").is_symlink() and (tmp_path / "middle.vcd").is_symlink()
    assert sorted(p.name for p in data.iterdir()) == ["pa.vcd", "real.vcd"]


def test_a_replaced_file_keeps_its_owner_and_mode(driver, tmp_path):
    existing = tmp_path / "pa.vcd"
    existing.write_text("nobody's\n")
    os.chown(existing, NOBODY.pw_uid, NOBODY.pw_gid)
    existing.chmod(0o604)
    done = record(driver, existing)
    assert done.returncode == 0, done.stderr
    info = existing.stat()
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (
        NOBODY.pw_uid, NOBODY.pw_gid, 0o604)
    assert existing.read_text().startswith("$date")


def test_a_new_file_and_dev_stdout(driver, tmp_path):
    new = tmp_path / "new.vcd"
    assert record(driver, new).returncode == 0
    assert new.read_text().startswith("$date")
    assert stat.S_IMODE(new.stat().st_mode) == 0o666 & ~current_umask()
    piped = record(driver, "/dev/stdout")  # a pipe here: written directly
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout.startswith("$date") and "recorded 0 events to /dev/stdout" in piped.stdout


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
