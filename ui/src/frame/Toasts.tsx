import { Toaster } from "react-hot-toast";

// The one toast notifier. Toasts with the id of a visible toast replace it; the newest comes
// first and at most 20 are held (both as the library keeps them).
export function Toasts() {
  return (
    <Toaster
      position="bottom-center"
      toastOptions={{
        style: {
          background: "#2A2D35",
          color: "#fff",
          border: "1px solid #444A58",
          fontFamily: "DM Sans, sans-serif",
          fontSize: "13px",
        },
        blank: { duration: 4000 },
        success: { duration: 2000, iconTheme: { primary: "#40CD6C", secondary: "#fff" } },
        error: { duration: 4000, iconTheme: { primary: "#FF5A5A", secondary: "#fff" } },
        loading: { duration: Infinity },
      }}
    />
  );
}
