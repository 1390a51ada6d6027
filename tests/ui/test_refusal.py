"""Corvane started by root refuses to run: a modal error box in the user's language (found by
its translated title, closed by a key press), then exit code 3, and no log file."""

import json
import os
import unittest

from corvane_ui import HERE, UiSession

CATALOGUES = os.path.join(HERE, "..", "..", "ui", "i18n")


def catalogue(lang):
    with open(os.path.join(CATALOGUES, f"{lang}.json"), encoding="utf-8") as f:
        return json.load(f)


@unittest.skipUnless(os.geteuid() == 0, "нужен root: Corvane отказывается запускаться от root")
class RootRefusalTest(unittest.TestCase):
    def test_refusal_box_in_the_users_language(self):
        with UiSession("refusal") as ui:
            for lang in ("de", "ru"):
                with self.subTest(lang=lang):
                    texts = catalogue(lang)
                    caption = texts["admin.dialog.error.caption"]
                    app = ui.start([], env={"LANGUAGE": lang}, as_root=True)
                    box = ui.wait_window("^" + caption + "$", 30)
                    ui.wait_painted(box)
                    ui.shot_root(f"refusal-{lang}")
                    self.assertTrue(app.running())  # waits for the box
                    ui.xtool("xdotool", "windowfocus", "--sync", str(box), check=True)
                    ui.xtool("xdotool", "key", "--clearmodifiers", "Return", check=True)
                    self.assertEqual(app.wait(30), 3, app.output()[-4000:])
                    logs = os.path.join(ui.folders["XDG_DATA_HOME"], "zv", "client-logs")
                    self.assertFalse(os.path.isdir(logs) and any(
                        n.startswith("zv-app.") for n in os.listdir(logs)))
            # The Russian texts are the ones the refusal is written in; the prompt is the
            # administrator prompt pkexec shows here.
            ru = catalogue("ru")
            self.assertEqual(ru["admin.dialog.error.caption"], "Corvane - ошибка")
            self.assertEqual(
                ru["admin.not_elevated"],
                "Запустите Corvane без прав администратора. Доступ без присмотра настраивается "
                "кнопкой в приложении (откроется отдельный запрос прав администратора).")


if __name__ == "__main__":
    unittest.main()
