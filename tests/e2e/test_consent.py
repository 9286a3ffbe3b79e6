"""The consent screen: shown once, on a fresh profile, and never again once accepted."""

from support.app import IDENTIFIER


def test_consent_accepted_survives_a_restart(app, shot):
    assert app.consent_shown(), "a fresh profile first shows the consent screen"
    app.screenshot("consent")

    app.accept_consent()
    assert app.route() == "/"
    app.screenshot("main-route")

    app.restart()
    assert not app.consent_shown(), "an accepted consent is not asked again"
    assert app.route() == "/"
    assert app.local_storage("tessary_eula_accepted") is not None
    app.screenshot("after-restart")
    assert app.profile.app_data.endswith(IDENTIFIER)
