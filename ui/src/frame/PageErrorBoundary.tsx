import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";

export interface PageErrorBoundaryProps {
  /** The path shown; a fault is forgotten when it changes, so another page gets its chance. */
  path: string;
  children: ReactNode;
}

interface State {
  failed: boolean;
  path: string;
}

/**
 * Keeps a fault while drawing a page from leaving an empty window: a short message and the ways
 * to the main page and the settings instead, and the fault in the console.
 */
export class PageErrorBoundary extends Component<PageErrorBoundaryProps, State> {
  state: State = { failed: false, path: this.props.path };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: PageErrorBoundaryProps, state: State): Partial<State> | null {
    return props.path !== state.path ? { path: props.path, failed: false } : null;
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("The page could not be drawn:", error, info.componentStack);
  }

  // Going to the page that failed is a new try too.
  private retry = () => this.setState({ failed: false });

  render(): ReactNode {
    return this.state.failed ? <PageError onLeave={this.retry} /> : this.props.children;
  }
}

function PageError({ onLeave }: { onLeave: () => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const go = (path: string) => {
    void navigate(path);
    onLeave();
  };
  return (
    <div className="flex min-h-full items-center justify-center p-4">
      <div className="flex w-full max-w-sm flex-col gap-4 rounded-2xl border border-border bg-surface p-6 text-center shadow-2xl">
        <p className="text-sm text-white" role="alert">
          {t("page_error")}
        </p>
        <div className="flex flex-col gap-2">
          {/* eslint-disable-next-line jsx-a11y/no-autofocus -- the failed page took the focus with it; this is the way on */}
          <button type="button" className="btn-primary" onClick={() => go("/")} autoFocus>
            {t("to_main_page")}
          </button>
          <button type="button" className="btn-secondary" onClick={() => go("/settings")}>
            {t("to_settings")}
          </button>
        </div>
      </div>
    </div>
  );
}
