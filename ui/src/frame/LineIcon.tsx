import type { SVGProps } from "react";

export type IconProps = SVGProps<SVGSVGElement>;

/** The frame of the small line icons, drawn with the current text colour. */
export function LineIcon({ children, ...props }: IconProps) {
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...props}
    >
      {children}
    </svg>
  );
}
