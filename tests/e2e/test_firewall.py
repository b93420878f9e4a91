"""The test firewall in an end-to-end prefix: installed by the conftest helper,
used by a real process, read back and planted from here. The machine install
and uninstall tests rely on these helpers for their firewall checks."""
from conftest import BUILD, StoredFirewallRule, install_test_firewall, read_test_firewall, write_test_firewall

WIN_TESTS = BUILD / "tests" / "win_tests.exe"

FOREIGN = StoredFirewallRule(name="Toravine-Session-UDP-38410", description="tab\there, back\\slash, ção",
                             grouping="Another Vendor", protocol=17, local_ports="9999", profiles=4, enabled=True)

SESSION = StoredFirewallRule(name="Toravine-Session-UDP-38410", description="Toravine", grouping="Toravine",
                             application="C:\\Program Files\\Toravine\\toravine_app.exe", protocol=17,
                             local_ports="38410", remote_addresses="*", profiles=3, inbound=True, allow=True,
                             enabled=True, edge_traversal=False, interface_types="All")


def test_a_planted_rule_stays_and_an_added_rule_reads_back(wine):
    install_test_firewall(wine)
    write_test_firewall(wine, [FOREIGN])
    assert read_test_firewall(wine) == [FOREIGN]

    # One elevated process adds the session rule through the firewall operations.
    run = wine.run(WIN_TESTS, ["--gtest_also_run_disabled_tests",
                               "--gtest_filter=FirewallChild.DISABLED_AddsTheSessionRule"], limited=False)
    assert run.code == 0, run.stderr

    assert read_test_firewall(wine) == [FOREIGN, SESSION]

