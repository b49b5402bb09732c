# Mixed-use torture and churn; a few seconds per scenario by default
# (KYR_STRESS_SECONDS lengthens them; scripts/soak.sh runs them for minutes).
kyr_add_test(NAME test_torture SOURCES test_torture.cpp LABELS stress)
