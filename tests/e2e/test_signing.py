"""The distributed Toravine.exe is ready to be signed: signed with a
throw-away self-signed code-signing certificate (osslsigncode, as a release
engineer without Windows would), its signature verifies and covers the
carried payload, the packer still verifies and inspects it, and a normal user
under Wine gets exactly the carried files from it."""
import hashlib
import json
import subprocess
import time

import pytest

from carried import read_carried
from conftest import BUILD, DIST_EXE, PAYLOADLESS_EXE

from test_executables import inspected_entries, packer

VERSION = "0.4.0"
STAGE = BUILD / "stage"  # the demo app folder the build packs


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throw-away self-signed code-signing certificate: (key, certificate)."""
    folder = tmp_path_factory.mktemp("certificate")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", str(key),
                    "-out", str(cert), "-subj", "/CN=Toravine test signing", "-addext",
                    "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
    return key, cert


def sign(exe, certificate, out):
    key, cert = certificate
    subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key), "-n", "Toravine", "-in",
                    str(exe), "-out", str(out)], check=True, capture_output=True)
    return out


@pytest.fixture(scope="module")
def signed(certificate, tmp_path_factory):
    """The distributed exe signed as a release would be, with the certificate that verifies it."""
    return sign(DIST_EXE, certificate, tmp_path_factory.mktemp("signed") / "Toravine.exe"), certificate[1]


def verify_signature(exe, cert):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), str(exe)], capture_output=True, text=True)


def test_the_signature_verifies_and_covers_the_carried_payload(signed, tmp_path):
    exe, cert = signed
    run = verify_signature(exe, cert)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Signature verification: ok" in run.stdout
    # One changed byte inside the compressed stream breaks it.
    carried = read_carried(exe)
    data = bytearray(exe.read_bytes())
    data[carried.stream_at + len(carried.stream) // 2] ^= 0x01
    changed = tmp_path / "Toravine.exe"
    changed.write_bytes(data)
    run = verify_signature(changed, cert)
    assert run.returncode != 0, run.stdout


def test_the_packer_verifies_and_inspects_the_signed_exe(signed):
    exe, _ = signed
    run = packer("verify", exe)
    assert run.returncode == 0, run.stdout + run.stderr
    assert inspected_entries(exe) == read_carried(DIST_EXE).entries()


def test_a_signed_launcher_is_refused_for_packing(certificate, tmp_path):
    # Signing the payload-less launcher first would leave the payload
    # outside the signature: the packer says to sign after packing.
    exe = sign(PAYLOADLESS_EXE, certificate, tmp_path / "signed-launcher.exe")
    run = packer("--launcher", exe, "--out", tmp_path / "out.exe", STAGE)
    assert run.returncode != 0
    assert "sign after packing" in run.stdout + run.stderr
    assert not (tmp_path / "out.exe").exists()
    # The same launcher unsigned packs the same folder.
    run = packer("--launcher", PAYLOADLESS_EXE, "--out", tmp_path / "out.exe", STAGE)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_signed_exe_deploys_the_carried_files_for_a_normal_user(signed, wine, tmp_path):
    exe, _ = signed
    record = tmp_path / "runner-record.jsonl"
    run = wine.run(exe, env={"TORAVINE_RUNNER_RECORD": wine.winpath(record), "TORAVINE_RUNNER_EXIT_AFTER_RECORD": "1"})
    assert run.code == 0, run.stderr[-3000:]
    assert run.boxes == []
    deadline = time.time() + 20
    while not (record.exists() and record.read_text().strip()):
        assert time.time() < deadline, "the runner never started"
        time.sleep(0.05)
    started = json.loads(record.read_text().splitlines()[0])
    assert started["exe"].lower().endswith("\\toravine\\app\\0.4.0\\toravine_app.exe")

    folder = wine.local_app_data / "Toravine" / "app" / VERSION
    deployed = {p.relative_to(folder).as_posix(): p for p in folder.rglob("*") if p.is_file()}
    expected = read_carried(exe).entries()
    assert sorted(deployed) == sorted(expected)
    for path, (size, digest) in expected.items():
        data = deployed[path].read_bytes()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (size, digest), path
