import { useEffect, useState } from "react";
import { Route, Routes, useLocation } from "react-router";
import { UpdateDialog, useStartupUpdateCheck } from "../preferences";
import { readEulaAccepted } from "../storage";
import { EulaPage, PageErrorBoundary, registerBackButton, Toasts } from "../frame";
import { ROUTES } from "./routes";

/** The consent gate, then the pages, a newer release found at start, and the toast notifier. */
export function App() {
  const [accepted, setAccepted] = useState(readEulaAccepted);
  const [updateVersion, dismissUpdate] = useStartupUpdateCheck(accepted);
  const { pathname } = useLocation();

  useEffect(() => {
    registerBackButton();
  }, []);

  if (!accepted) return <EulaPage onAccepted={() => setAccepted(true)} />;

  return (
    <>
      <PageErrorBoundary path={pathname}>
        <Routes>
          {ROUTES.map(({ path, element }) => (
            <Route key={path} path={path} element={element} />
          ))}
        </Routes>
      </PageErrorBoundary>
      {updateVersion !== null && <UpdateDialog version={updateVersion} onClose={dismissUpdate} />}
      <Toasts />
    </>
  );
}
