import { Route, Router } from "@solidjs/router";
import { ErrorBoundary, type JSX } from "solid-js";
import { MainPage } from "./main/MainPage";

function Layout(props: { children?: JSX.Element }) {
  return <>{props.children}</>;
}

export function ErrorPage(props: { status: number | string; message: string }) {
  return (
    <div class="error-page">
      <h1>{props.status}</h1>
      <p>{props.message}</p>
    </div>
  );
}

export function App() {
  return (
    <ErrorBoundary
      fallback={(err: unknown) => {
        console.error("[Router] page failed:", err);
        return (
          <ErrorPage status={500} message={err instanceof Error ? err.message : String(err)} />
        );
      }}
    >
      <Router base="" root={Layout}>
        <Route path={["/", "/index.html"]} component={MainPage} />
        <Route path="*" component={() => <ErrorPage status={404} message="Not found" />} />
      </Router>
    </ErrorBoundary>
  );
}
